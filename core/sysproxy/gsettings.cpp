/*
 * Switches the GNOME desktop's proxy by running the gsettings tool once per key. Both addresses
 * are parsed before the first write, so a malformed one changes nothing. From then on a failed key
 * does not stop the others, and the caller gets the first error.
 */
#include "core/sysproxy/sysproxy.h"
#include "lib/base/format.h"
#include "lib/base/hostport.h"
#include "platform/process.h"

namespace core {

namespace {

base::Error setKey(const std::string& schema, const std::string& key, const std::string& value, base::Error& first) {
  auto err = platform::run("gsettings", {"set", schema, key, value});
  if (err && !first) first = err;
  return err;
}

}  // namespace

base::Error gsettingsSetProxy(const std::string& socksAddr, const std::string& httpAddr) {
  auto socks = base::splitHostPort(socksAddr);
  if (!socks) return base::errorf("bad socks addr %q: %w", socksAddr, socks.error());
  auto http = base::splitHostPort(httpAddr);
  if (!http) return base::errorf("bad http addr %q: %w", httpAddr, http.error());
  base::Error first;
  setKey("org.gnome.system.proxy.socks", "host", socks->host, first);
  setKey("org.gnome.system.proxy.socks", "port", socks->port, first);
  setKey("org.gnome.system.proxy.http", "host", http->host, first);
  setKey("org.gnome.system.proxy.http", "port", http->port, first);
  setKey("org.gnome.system.proxy.https", "host", http->host, first);
  setKey("org.gnome.system.proxy.https", "port", http->port, first);
  // The mode goes last, so that the desktop turns to the manual settings after the hosts and ports
  // have been written.
  setKey("org.gnome.system.proxy", "mode", "manual", first);
  return first;
}

// Hosts and ports keep their values; GNOME does not use them while the mode is "none".
base::Error gsettingsClearProxy() {
  base::Error first;
  setKey("org.gnome.system.proxy", "mode", "none", first);
  return first;
}

}  // namespace core
