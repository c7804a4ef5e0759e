#include "tests/support/virtual_display.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The display number Xvfb wrote for -displayfd: a line of digits alone (its other output is
// diagnostics).
std::string displayNumber(const std::string& output) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  return "";
}

}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd 1: Xvfb picks a free display number and writes it to its standard output (our
  // log) once it accepts clients.
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end && xvfb_->running()) {
    std::string n = displayNumber(xvfb_->output());
    if (!n.empty() && std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
      name_ = ":" + n;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("Xvfb did not come up: " + xvfb_->output());
}

}  // namespace testsupport
