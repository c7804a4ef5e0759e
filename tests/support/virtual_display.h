// An X display of its own for a test or benchmark: Xvfb on a display number the server picks
// itself (so parallel tests never collide), stopped when the object goes away.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class VirtualDisplay {
 public:
  // Starts Xvfb with one screen of width x height at 24 bits; throws when it does not come up
  // within 10 s (the exception carries Xvfb's output).
  VirtualDisplay(int width = 800, int height = 800);

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  Process& proc() { return *xvfb_; }

 private:
  std::unique_ptr<Process> xvfb_;
  std::string name_;
};

}  // namespace testsupport
