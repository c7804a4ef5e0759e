/*
 * Linux answers about the process and its desktop, taken from /proc, the environment and system
 * calls.
 */
#include "platform/system.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/common/config_folder.h"
#include "platform/process.h"

namespace platform {

void closeDescriptorsExcept(int keep) {
  // With keep 7 this closes 3 to 6 and the next call 8 and up; a keep below 3 leaves the whole
  // range to the second.
  bool below = keep <= 3 || ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0;
  bool above = ::close_range(static_cast<unsigned>(std::max(keep + 1, 3)), ~0u, 0) == 0;
  if (below && above) return;
  long maxFd = ::sysconf(_SC_OPEN_MAX);  // a kernel without close_range (before 5.9)
  for (int fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd)
    if (fd != keep) ::close(fd);
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  // Stays empty when the file cannot be read.
  std::string id;
  std::getline(in, id);
  return id;
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Error::make("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

base::Error openURL(const std::string& url) { return start("xdg-open", {url}); }

std::string userConfigFolder() { return xdgConfigFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

}  // namespace platform
