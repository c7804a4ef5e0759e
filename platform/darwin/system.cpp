/*
 * Answers process and system questions through macOS calls, leaving URLs to the open command.
 */
#include "platform/system.h"

#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/common/config_folder.h"
#include "platform/process.h"

namespace platform {

void closeDescriptorsExcept(int keep) {
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  // Descriptors 0 to 2 stay open. The cap bounds the loop when the limit is unknown or huge.
  for (int fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd)
    if (fd != keep) ::close(fd);
}

std::string bootId() {
  char buf[64] = {};
  size_t len = sizeof buf - 1;
  if (::sysctlbyname("kern.bootsessionuuid", buf, &len, nullptr, 0) != 0) return {};
  // The reported length can include the terminating zero, which strnlen leaves out.
  return std::string(buf, ::strnlen(buf, len));
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // Fails when the path does not fit the buffer.
  if (_NSGetExecutablePath(buf, &size) != 0) return base::Error::make("cannot find executable path");
  return std::string(buf);
}

// Success means only that the command started.
base::Error openURL(const std::string& url) { return start("open", {url}); }

std::string userConfigFolder() { return appSupportFolder(std::getenv("HOME")); }

}  // namespace platform
