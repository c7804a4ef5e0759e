// The system proxy: pointing the desktop's applications at the local SOCKS5 and HTTP proxies,
// and switching that off again. Nothing is remembered or restored: clearing always switches the
// three proxies off.
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace core {

// The platform's way (networksetup on macOS, GNOME settings on Linux).
base::Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr);
base::Error clearSystemProxy();

// macOS: the enabled network services, and the networksetup command sequences. Compiled on
// every platform so their decisions can be tested anywhere (with a stand-in networksetup).
base::Result<std::vector<std::string>> networkServices();
std::vector<std::string> parseNetworkServices(const std::string& listing);
base::Error networksetupSetProxy(const std::string& socksAddr, const std::string& httpAddr);
base::Error networksetupClearProxy();

// GNOME (org.gnome.system.proxy through gsettings).
base::Error gsettingsSetProxy(const std::string& socksAddr, const std::string& httpAddr);
base::Error gsettingsClearProxy();

}  // namespace core
