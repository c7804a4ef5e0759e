#include "core/sysproxy/sysproxy.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "lib/base/log.h"
#include "platform/network_tools.h"

namespace core {

namespace {

bool viaNetworksetup() {
  switch (platform::proxyTools()) {
    case platform::ProxyTools::Networksetup: return true;
    case platform::ProxyTools::Gsettings: break;
  }
  return false;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Desktops other than GNOME keep their proxy elsewhere; without gsettings the user points
// applications at the local proxies by hand, and that is not an error.
base::Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr) {
  if (viaNetworksetup()) return networksetupSetProxy(socksAddr, httpAddr);
  if (!onPath("gsettings")) {
    base::logf("system proxy: gsettings not found; point applications at socks5://%s or http://%s yourself",
               socksAddr, httpAddr);
    return {};
  }
  return gsettingsSetProxy(socksAddr, httpAddr);
}

base::Error clearSystemProxy() {
  if (viaNetworksetup()) return networksetupClearProxy();
  if (!onPath("gsettings")) return {};
  return gsettingsClearProxy();
}

wire::Json captureSystemProxy() {
  if (viaNetworksetup()) return networksetupCapture();
  if (!onPath("gsettings")) return nullptr;
  return gsettingsCapture();
}

}  // namespace core
