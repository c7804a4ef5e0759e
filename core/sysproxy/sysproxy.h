// The system proxy: pointing the desktop's applications at the local SOCKS5 and HTTP proxies,
// and switching that off again. Clearing always switches the three proxies off; what was there
// before can be captured first and put back after a crash (captureSystemProxy).
#pragma once

#include <string>
#include <vector>

#include "lib/base/json.h"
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

// The proxy settings as they are now, enough to put them back with restoreSystemProxy: GNOME's
// keys as gsettings prints them ({"gsettings":[[schema,key,value],...]}), or each macOS network
// service's three proxies ({"networksetup":[{service,kind,enabled,server,port},...]}). Null when
// nothing can be read (no gsettings on PATH, no services).
wire::Json captureSystemProxy();
// Puts a captured state back; every setting is tried, the first failure is the result. Unknown
// shapes are skipped.
base::Error restoreSystemProxy(const wire::Json& snapshot);

// The two halves, compiled everywhere for tests with stand-in tools.
wire::Json gsettingsCapture();
base::Error gsettingsRestore(const wire::Json& keys);
wire::Json networksetupCapture();
base::Error networksetupRestore(const wire::Json& states);
struct DarwinProxyState {
  bool enabled = false;
  std::string server, port;
};
// "Enabled: Yes", "Server: x", "Port: n" lines of networksetup -get<kind>proxy.
DarwinProxyState parseNetworksetupProxy(const std::string& out);

}  // namespace core
