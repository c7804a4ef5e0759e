#include "platform/system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "lib/base/format.h"
#include "platform/process.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

namespace platform {

bool isElevated() { return ::geteuid() == 0; }

std::string bootId() {
#ifdef __APPLE__
  char buf[64] = {};
  size_t len = sizeof buf - 1;
  if (::sysctlbyname("kern.bootsessionuuid", buf, &len, nullptr, 0) != 0) return {};
  return std::string(buf, ::strnlen(buf, len));
#else
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
#endif
}

bool processRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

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
