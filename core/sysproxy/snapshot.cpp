#include <algorithm>
#include <sstream>

#include "core/apicache/address.h"
#include "core/sysproxy/sysproxy.h"
#include "lib/base/format.h"
#include "platform/process.h"

namespace core {

namespace {

// GNOME's proxy keys, the mode last: restoring it last means applications never see the
// old mode with half of the new addresses.
constexpr const char* kGnomeKeys[][2] = {
    {"org.gnome.system.proxy.socks", "host"}, {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy", "mode"},
};

// networksetup's three proxies: the getter's and setters' names.
constexpr const char* kDarwinKinds[] = {"socksfirewallproxy", "webproxy", "securewebproxy"};

}  // namespace

wire::Json gsettingsCapture() {
  wire::Json keys = wire::Json::array();
  for (const auto& k : kGnomeKeys) {
    // Standard output only: the tool's warnings on standard error are not a value.
    auto out = platform::output("gsettings", {"get", k[0], k[1]});
    if (!out) continue;
    std::string value = trimSpace(*out);
    if (value.empty()) continue;
    keys.push_back({k[0], k[1], value});
  }
  if (keys.empty()) return nullptr;
  return {{"gsettings", keys}};
}

base::Error gsettingsRestore(const wire::Json& keys) {
  base::Error first;
  for (const auto& k : keys) {
    if (!k.is_array() || k.size() != 3 || !k[0].is_string() || !k[1].is_string() || !k[2].is_string()) continue;
    // The value goes back exactly as gsettings printed it (its own text form).
    auto err = platform::run("gsettings", {"set", k[0].get<std::string>(), k[1].get<std::string>(), k[2].get<std::string>()});
    if (err && !first) first = err;
  }
  return first;
}

DarwinProxyState parseNetworksetupProxy(const std::string& out) {
  DarwinProxyState st;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trimSpace(std::string_view(line).substr(0, colon));
    std::string value = trimSpace(std::string_view(line).substr(colon + 1));
    if (key == "Enabled") st.enabled = value == "Yes";
    if (key == "Server") st.server = value;
    if (key == "Port") st.port = value;
  }
  return st;
}

wire::Json networksetupCapture() {
  auto services = networkServices();
  if (!services) return nullptr;
  wire::Json states = wire::Json::array();
  for (const auto& svc : *services) {
    for (const char* kind : kDarwinKinds) {
      auto out = platform::capture("networksetup", {std::string("-get") + kind, svc});
      if (out.err) continue;
      auto st = parseNetworksetupProxy(out.out);
      states.push_back({{"service", svc}, {"kind", kind}, {"enabled", st.enabled}, {"server", st.server}, {"port", st.port}});
    }
  }
  if (states.empty()) return nullptr;
  return {{"networksetup", states}};
}

base::Error networksetupRestore(const wire::Json& states) {
  base::Error first;
  auto run = [&first](const std::vector<std::string>& args) {
    auto err = platform::run("networksetup", args);
    if (err && !first) first = err;
  };
  for (const auto& s : states) {
    try {
      std::string svc = s.at("service").get<std::string>(), kind = s.at("kind").get<std::string>();
      if (std::find(std::begin(kDarwinKinds), std::end(kDarwinKinds), kind) == std::end(kDarwinKinds)) continue;
      std::string server = s.at("server").get<std::string>(), port = s.at("port").get<std::string>();
      if (!server.empty()) run({"-set" + kind, svc, server, port});
      run({"-set" + kind + "state", svc, s.at("enabled").get<bool>() ? "on" : "off"});
    } catch (const wire::Json::exception&) {
    }
  }
  return first;
}

base::Error restoreSystemProxy(const wire::Json& snapshot) {
  if (!snapshot.is_object()) return {};
  if (auto it = snapshot.find("gsettings"); it != snapshot.end() && it->is_array()) return gsettingsRestore(*it);
  if (auto it = snapshot.find("networksetup"); it != snapshot.end() && it->is_array()) return networksetupRestore(*it);
  return {};
}

}  // namespace core
