#include "platform/system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/base/format.h"
#include "platform/process.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace platform {

bool isElevated() { return ::geteuid() == 0; }

base::Result<std::string> executablePath() {
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return base::Error::make("cannot find executable path");
  return std::string(buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Error::make("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
#endif
}

base::Error openURL(const std::string& url) {
#ifdef __APPLE__
  return start("open", {url});
#else
  return start("xdg-open", {url});
#endif
}

}  // namespace platform
