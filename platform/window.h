// The native window that hosts the web page. Created and run on the main thread; other threads
// reach it only through dispatch().
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class SizeHint { None, Min, Max, Fixed };

class Window {
 public:
  // nullptr when no window can be made (no display, no web engine).
  static std::unique_ptr<Window> create(bool debug);
  virtual ~Window() = default;  // destroys the window

  virtual void setTitle(const std::string& title) = 0;
  virtual void setSize(int width, int height, SizeHint hint) = 0;
  virtual void navigate(const std::string& url) = 0;
  // Runs the event loop until the window is closed or terminate() is called.
  virtual void run() = 0;
  // Runs `fn` on the window's thread; callable from any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  virtual void terminate() = 0;
};

}  // namespace platform
