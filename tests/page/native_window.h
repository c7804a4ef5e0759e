// The client's own window on a virtual display, used as a user would: the pointer and the
// keyboard through xdotool, and pictures of what the window shows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "tests/page/screen_image.h"

namespace pagetest {

class NativeWindow {
 public:
  // Waits up to `limit` for process `pid` to show a window on `display` (":N") and takes the
  // largest one it shows (GTK also maps a 1x1 helper window). Throws std::runtime_error when
  // none appears, with what xdotool said.
  NativeWindow(std::string display, pid_t pid, std::chrono::milliseconds limit);

  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // A left click at (x, y) inside the window. Throws when xdotool fails.
  void click(int x, int y);
  // Types `text` as key presses. There is no window manager, so the keyboard goes to the window
  // under the pointer: click into the field first. Throws when xdotool fails.
  void type(const std::string& text);
  // What the window shows now.
  Image shot() const;

 private:
  // Runs xdotool with `args` on this display; its output, or throws with it on failure.
  std::string xdotool(std::vector<std::string> args) const;

  std::string display_;
  std::string id_;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

}  // namespace pagetest
