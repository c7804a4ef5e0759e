#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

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

// Whether a setting we changed has been changed again since: it no longer reads as we left it.
// Not knowing either side counts as unchanged, so that nothing stays pointed at us on a guess.
template <class T>
bool changedSince(const std::optional<T>& ours, const std::optional<T>& now) {
  return ours && now && *now != *ours;
}

// The user's own value of one setting, from what it was before our change, what we made it and
// what it is now: a change since ours is the user's latest choice; otherwise the value before.
template <class T>
std::optional<T> usersValue(const std::optional<T>& before, const std::optional<T>& ours, const std::optional<T>& now) {
  if (before && !changedSince(ours, now)) return before;
  if (now && !(ours && *now == *ours)) return now;
  return std::nullopt;
}

// GNOME: a list of [schema, key, value] as gsettings prints the value.
bool isGnomeKey(const wire::Json& k) {
  return k.is_array() && k.size() == 3 && k[0].is_string() && k[1].is_string() && k[2].is_string();
}

std::optional<std::string> gnomeValue(const wire::Json& keys, std::string_view schema, std::string_view key) {
  if (!keys.is_array()) return std::nullopt;
  for (const auto& k : keys) {
    if (isGnomeKey(k) && k[0].get<std::string>() == schema && k[1].get<std::string>() == key)
      return k[2].get<std::string>();
  }
  return std::nullopt;
}

// macOS: a list of {service, kind, enabled, server, port}, one per service and proxy.
struct DarwinEntry {
  std::string service, kind;
  DarwinProxyState state;
};

std::optional<DarwinEntry> darwinEntry(const wire::Json& s) {
  try {
    DarwinEntry e{s.at("service").get<std::string>(),
                  s.at("kind").get<std::string>(),
                  {s.at("enabled").get<bool>(), s.at("server").get<std::string>(), s.at("port").get<std::string>()}};
    if (std::find(std::begin(kDarwinKinds), std::end(kDarwinKinds), e.kind) == std::end(kDarwinKinds))
      return std::nullopt;
    return e;
  } catch (const wire::Json::exception&) {
    return std::nullopt;
  }
}

wire::Json darwinJson(const std::string& service, const std::string& kind, const DarwinProxyState& st) {
  return {{"service", service}, {"kind", kind}, {"enabled", st.enabled}, {"server", st.server}, {"port", st.port}};
}

std::optional<DarwinProxyState> darwinState(const wire::Json& states, const std::string& service,
                                            const std::string& kind) {
  if (!states.is_array()) return std::nullopt;
  for (const auto& s : states) {
    auto e = darwinEntry(s);
    if (e && e->service == service && e->kind == kind) return e->state;
  }
  return std::nullopt;
}

using DarwinAddress = std::pair<std::string, std::string>;  // server, port

std::optional<DarwinAddress> addressOf(const std::optional<DarwinProxyState>& st) {
  if (!st) return std::nullopt;
  return DarwinAddress{st->server, st->port};
}

std::optional<bool> enabledOf(const std::optional<DarwinProxyState>& st) {
  if (!st) return std::nullopt;
  return st->enabled;
}

// One macOS proxy is one thing to its user: a server changed since ours makes the whole proxy
// theirs, its switch included; a switch changed alone leaves the server ours to put back.
struct DarwinChanges {
  bool address, enabled;
};

DarwinChanges darwinChangesSince(const std::optional<DarwinProxyState>& ours,
                                 const std::optional<DarwinProxyState>& now) {
  bool address = changedSince(addressOf(ours), addressOf(now));
  return {address, address || changedSince(enabledOf(ours), enabledOf(now))};
}

// The list of one kind inside a captured state ({"gsettings": [...]} or {"networksetup": [...]}).
wire::Json listOf(const wire::Json& snapshot, const char* kind) {
  if (!snapshot.is_object()) return nullptr;
  auto it = snapshot.find(kind);
  return it != snapshot.end() && it->is_array() ? *it : wire::Json();
}

wire::Json usersGnomeSettings(const wire::Json& before, const wire::Json& ours, const wire::Json& now) {
  wire::Json keys = wire::Json::array();
  for (const auto& k : kGnomeKeys) {
    auto v = usersValue(gnomeValue(before, k[0], k[1]), gnomeValue(ours, k[0], k[1]), gnomeValue(now, k[0], k[1]));
    if (v) keys.push_back({k[0], k[1], *v});
  }
  if (keys.empty()) return nullptr;
  return {{"gsettings", keys}};
}

wire::Json usersDarwinSettings(const wire::Json& before, const wire::Json& ours, const wire::Json& now) {
  wire::Json states = wire::Json::array();
  auto add = [&](const std::string& svc, const std::string& kind) {
    if (darwinState(states, svc, kind)) return;  // already taken
    auto b = darwinState(before, svc, kind), o = darwinState(ours, svc, kind), n = darwinState(now, svc, kind);
    auto changes = darwinChangesSince(o, n);
    auto address = changes.address ? addressOf(n) : usersValue(addressOf(b), addressOf(o), addressOf(n));
    auto enabled = changes.enabled ? enabledOf(n) : usersValue(enabledOf(b), enabledOf(o), enabledOf(n));
    if (!address && !enabled) return;
    // A switch whose state before ours is unknown goes back off: the one state that is not ours.
    DarwinProxyState st{enabled.value_or(false), address ? address->first : "", address ? address->second : ""};
    states.push_back(darwinJson(svc, kind, st));
  };
  // The services as they are now, then any recorded one that is gone for now (kept for its return).
  for (const wire::Json* list : {&now, &before}) {
    if (!list->is_array()) continue;
    for (const auto& s : *list) {
      if (auto e = darwinEntry(s)) add(e->service, e->kind);
    }
  }
  if (states.empty()) return nullptr;
  return {{"networksetup", states}};
}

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

base::Error gsettingsRestore(const wire::Json& keys, const wire::Json& ours) {
  // Read only when there is something to compare with: a record without ours is put back whole.
  wire::Json now = ours.is_array() ? listOf(gsettingsCapture(), "gsettings") : wire::Json();
  base::Error first;
  for (const auto& k : keys) {
    if (!isGnomeKey(k)) continue;
    std::string schema = k[0].get<std::string>(), key = k[1].get<std::string>();
    if (changedSince(gnomeValue(ours, schema, key), gnomeValue(now, schema, key))) continue;  // the user's since
    // The value goes back exactly as gsettings printed it (its own text form).
    auto err = platform::run("gsettings", {"set", schema, key, k[2].get<std::string>()});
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
      states.push_back(darwinJson(svc, kind, parseNetworksetupProxy(out.out)));
    }
  }
  if (states.empty()) return nullptr;
  return {{"networksetup", states}};
}

base::Error networksetupRestore(const wire::Json& states, const wire::Json& ours) {
  wire::Json now = ours.is_array() ? listOf(networksetupCapture(), "networksetup") : wire::Json();
  base::Error first;
  auto run = [&first](const std::vector<std::string>& args) {
    auto err = platform::run("networksetup", args);
    if (err && !first) first = err;
  };
  for (const auto& s : states) {
    auto e = darwinEntry(s);
    if (!e) continue;
    auto changes = darwinChangesSince(darwinState(ours, e->service, e->kind), darwinState(now, e->service, e->kind));
    if (!changes.address && !e->state.server.empty())
      run({"-set" + e->kind, e->service, e->state.server, e->state.port});
    if (!changes.enabled) run({"-set" + e->kind + "state", e->service, e->state.enabled ? "on" : "off"});
  }
  return first;
}

wire::Json withOurSettings(wire::Json before, const wire::Json& ours) {
  for (const char* kind : {"gsettings", "networksetup"}) {
    if (listOf(before, kind).is_array() && listOf(ours, kind).is_array()) before["ours"] = listOf(ours, kind);
  }
  return before;
}

wire::Json usersSettingsSince(const wire::Json& record, const wire::Json& now) {
  wire::Json ours = record.is_object() ? record.value("ours", wire::Json()) : wire::Json();
  if (auto keys = listOf(record, "gsettings"); keys.is_array())
    return usersGnomeSettings(keys, ours, listOf(now, "gsettings"));
  if (auto states = listOf(record, "networksetup"); states.is_array())
    return usersDarwinSettings(states, ours, listOf(now, "networksetup"));
  return now;
}

base::Error restoreSystemProxy(const wire::Json& record) {
  wire::Json ours = record.is_object() ? record.value("ours", wire::Json()) : wire::Json();
  if (auto keys = listOf(record, "gsettings"); keys.is_array()) return gsettingsRestore(keys, ours);
  if (auto states = listOf(record, "networksetup"); states.is_array()) return networksetupRestore(states, ours);
  return {};
}

}  // namespace core
