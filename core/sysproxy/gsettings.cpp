#include "core/sysproxy/sysproxy.h"
#include "lib/base/format.h"
#include "lib/protocol/records.h"
#include "platform/process.h"

namespace core {

namespace {

base::Error setKey(const std::string& schema, const std::string& key, const std::string& value, base::Error& first) {
  auto err = platform::run("gsettings", {"set", schema, key, value});
  if (err && !first) first = err;
  return err;
}

std::string hostOnly(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

base::Error gsettingsSetProxy(const std::string& socksAddr, const std::string& httpAddr) {
  auto socks = protocol::SplitHostPort(socksAddr);
  if (!socks.ok) return base::errorf("bad socks addr %q: address %s: missing port in address", socksAddr, socksAddr);
  auto http = protocol::SplitHostPort(httpAddr);
  if (!http.ok) return base::errorf("bad http addr %q: address %s: missing port in address", httpAddr, httpAddr);
  base::Error first;
  setKey("org.gnome.system.proxy.socks", "host", hostOnly(socks.host), first);
  setKey("org.gnome.system.proxy.socks", "port", socks.port, first);
  setKey("org.gnome.system.proxy.http", "host", hostOnly(http.host), first);
  setKey("org.gnome.system.proxy.http", "port", http.port, first);
  setKey("org.gnome.system.proxy.https", "host", hostOnly(http.host), first);
  setKey("org.gnome.system.proxy.https", "port", http.port, first);
  setKey("org.gnome.system.proxy", "mode", "manual", first);
  return first;
}

base::Error gsettingsClearProxy() {
  base::Error first;
  setKey("org.gnome.system.proxy", "mode", "none", first);
  return first;
}

}  // namespace core
