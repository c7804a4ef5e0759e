#include "tests/page/native_window.h"

#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace pagetest {

namespace {

// The value of `key` in xdotool's "--shell" output (lines of KEY=value); -1 when absent.
int shellValue(const std::string& output, const std::string& key) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return std::stoi(line.substr(key.size() + 1));
  return -1;
}

}  // namespace

std::string NativeWindow::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  testsupport::ProcessOptions o;
  o.env = {{"DISPLAY", display_}};
  testsupport::Process p(args, o);
  auto status = p.wait(std::chrono::seconds(10));
  if (status != 0) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    throw std::runtime_error(what + "failed: " + p.output());
  }
  return p.output();
}

NativeWindow::NativeWindow(std::string display, pid_t pid, std::chrono::milliseconds limit)
    : display_(std::move(display)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  for (;;) {
    // Prints nothing and fails while the process has no visible window yet.
    testsupport::ProcessOptions o;
    o.env = {{"DISPLAY", display_}};
    testsupport::Process search({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), ""}, o);
    search.wait(std::chrono::seconds(10));
    last = search.output();
    std::istringstream ids(last);
    long best = 0;
    for (std::string id; ids >> id;) {
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      // The search also lists windows that carry no process id at all (the root window).
      testsupport::Process owner({"xdotool", "getwindowpid", id}, o);
      owner.wait(std::chrono::seconds(10));
      if (owner.output() != std::to_string(pid) + "\n") continue;
      std::string geometry = xdotool({"getwindowgeometry", "--shell", id});
      int w = shellValue(geometry, "WIDTH"), h = shellValue(geometry, "HEIGHT");
      if (static_cast<long>(w) * h > best) {
        best = static_cast<long>(w) * h;
        id_ = id;
        x_ = shellValue(geometry, "X");
        y_ = shellValue(geometry, "Y");
        width_ = w;
        height_ = h;
      }
    }
    if (best > 1) return;
    if (std::chrono::steady_clock::now() >= end)
      throw std::runtime_error("process " + std::to_string(pid) + " shows no window on " + display_ + ": " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void NativeWindow::click(int x, int y) {
  // No --sync: it waits forever when the pointer is already there. The server takes the move
  // and the click in order anyway.
  xdotool({"mousemove", std::to_string(x_ + x), std::to_string(y_ + y), "click", "1"});
}

void NativeWindow::type(const std::string& text) { xdotool({"type", "--delay", "40", text}); }

Image NativeWindow::shot() const { return grabScreen(display_, x_, y_, width_, height_); }

}  // namespace pagetest
