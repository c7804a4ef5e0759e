// Loads the window module on first use. GTK and WebKit pull in nearly two hundred shared
// libraries; a headless or browser start should not pay for loading them.
#include <dlfcn.h>

#include <string>

#include "lib/base/files.h"
#include "platform/system.h"
#include "platform/window.h"

namespace platform {

std::unique_ptr<Window> Window::create(bool debug) {
  auto exe = executablePath();
  if (!exe) return nullptr;
  std::string module = base::joinPath(base::dirName(*exe), "libdorvinet-window-gtk.so");
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  using Factory = Window* (*)(bool);
  auto factory = reinterpret_cast<Factory>(::dlsym(handle, "dv_create_window"));
  if (!factory) return nullptr;
  return std::unique_ptr<Window>(factory(debug));  // the module stays loaded for the process
}

}  // namespace platform
