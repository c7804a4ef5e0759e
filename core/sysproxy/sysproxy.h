// The system proxy: pointing the desktop's applications at the local SOCKS5 and HTTP proxies,
// and giving the user's own settings back afterwards. What was there before is captured first
// (captureSystemProxy) and put back (restoreSystemProxy), after a disconnect as after a crash;
// clearSystemProxy, which switches the three proxies off, is for when nothing could be captured.
#pragma once

#include <string>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/result.h"

namespace core {

// The way platform::proxyTools() names (networksetup on macOS, GNOME settings on Linux).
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

// The record kept while our settings are in place: `before` (a capture taken before our change)
// with, under "ours", the list of the same kind from a capture taken right after it — our
// settings as the platform prints them. `before` as it is when `ours` holds no such list.
wire::Json withOurSettings(wire::Json before, const wire::Json& ours);
// The user's own settings, from such a record and a capture `now`: what the record holds, except
// where a setting no longer reads as ours (the user changed it while ours were in place): there
// its value now. A capture, for a new record before our settings go in again.
wire::Json usersSettingsSince(const wire::Json& record, const wire::Json& now);
// Puts a captured state or a record back; every setting is tried, the first failure is the
// result. With "ours" the settings are read first, and one that no longer reads as ours stays as
// the user made it since: a GNOME key on its own; a macOS proxy whole once its server changed,
// its switch alone when only that changed. Unknown shapes are skipped.
base::Error restoreSystemProxy(const wire::Json& record);

// The two halves, compiled everywhere for tests with stand-in tools; `ours` is a record's list.
wire::Json gsettingsCapture();
base::Error gsettingsRestore(const wire::Json& keys, const wire::Json& ours = nullptr);
wire::Json networksetupCapture();
base::Error networksetupRestore(const wire::Json& states, const wire::Json& ours = nullptr);
struct DarwinProxyState {
  bool enabled = false;
  std::string server, port;
};
// "Enabled: Yes", "Server: x", "Port: n" lines of networksetup -get<kind>proxy.
DarwinProxyState parseNetworksetupProxy(const std::string& out);

}  // namespace core
