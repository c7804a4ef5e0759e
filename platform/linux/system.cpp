#include "platform/system.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/common/config_folder.h"
#include "platform/process.h"

namespace platform {

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Error::make("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

base::Error openURL(const std::string& url) { return start("xdg-open", {url}); }

std::string userConfigFolder() { return xdgConfigFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

}  // namespace platform
