/*
 * Handles the two control requests that switch between the "socks" and "tun" modes and ask for
 * elevation. A mode request is parsed, checked, written to the configuration and pushed; tun mode,
 * the system proxy and open connections are then brought in line by comparing the configuration
 * before and after. Asking for "tun" without elevation ends early with a need_admin reply.
 */
#include "core/control/mode_routes.h"

#include <algorithm>
#include <cctype>

#include "lib/base/hostport.h"
#include "lib/base/log.h"
#include "platform/system.h"

namespace core {

namespace {

// Optional members keep "absent" apart from false or empty, so a request can change one setting
// and leave the others as they are.
struct modeReq {
  std::optional<std::string> Mode;
  std::optional<std::string> DnsUpstream;
  std::optional<bool> AllowLAN;
  std::optional<bool> BypassChina;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("mode", &modeReq::Mode), wire::field("dns_upstream", &modeReq::DnsUpstream),
                      wire::field("allow_lan", &modeReq::AllowLAN), wire::field("bypass_china", &modeReq::BypassChina)};
  }
};

// A member of the wrong type is refused as a whole: applying the rest, or reading the member as
// false, would do the opposite of what was asked. A body that is not JSON at all (or too large
// to read) changes nothing and is not reported, like an empty one.
bool wrongTyped(const Request& req, modeReq& body) {
  if (req.bodyTooLarge) return false;
  auto parsed = wire::parse(req.body);
  if (!parsed) return false;
  // An error from fromJson becomes true here, so {"allow_lan": "yes"} is answered with 400.
  return static_cast<bool>(wire::fromJson(*parsed, body));
}

void setModeHandler(const ModeDeps& d, const Request& req, Reply& rep) {
  modeReq body;
  if (wrongTyped(req, body)) return writePlainError(rep, 400, "bad json");
  std::string requested = body.Mode.value_or("");
  std::transform(requested.begin(), requested.end(), requested.begin(), [](unsigned char c) { return std::tolower(c); });
  // No mode given means the current one, so a body with just dns_upstream still passes the check
  // below.
  if (requested.empty()) requested = d.config.current().Mode;
  if (requested != "socks" && requested != "tun") return writePlainError(rep, 400, "mode must be socks|tun");

  if (requested == "tun" && !platform::isElevated()) {
    // Remembered for the next start with administrator rights; this run stays in smart mode.
    d.config.change([](Config& c) { c.Mode = "tun"; });
    // Must follow the change above: in the other order "tun" would be left as the mode of this
    // run.
    d.config.changeInMemory([](Config& c) { c.Mode = "socks"; });
    d.config.push();
    return writeJSON(rep, toJson({{"ok", false}, {"need_admin", true}, {"error", "全局路由需要管理员权限"}}));
  }

  // Copied before the change, since the steps below depend on what differs.
  Config before = d.config.current();
  d.config.change([&](Config& c) {
    c.Mode = requested;
    if (body.DnsUpstream && !body.DnsUpstream->empty()) {
      std::string dns = *body.DnsUpstream;
      if (!protocol::SplitHostPort(dns).ok) dns += ":53";
      c.DnsUpstream = dns;
    }
    // The stored flags have the opposite sense: allow_lan true stores BlockLAN false.
    if (body.AllowLAN) c.BlockLAN = !*body.AllowLAN;
    if (body.BypassChina) c.ProxyChina = !*body.BypassChina;
  });
  d.config.push();
  Config after = d.config.current();
  bool running = d.connection.running();
  if (after.Mode == "tun") {
    // A new upstream needs a stop first, so that start() begins with the new address.
    if (after.DnsUpstream != before.DnsUpstream) d.tun.stop();
    d.tun.start();
    if (running) (void)d.sysproxy.clear();
  } else {
    d.tun.deactivate();
    if (running) {
      // A failure here is logged and the reply still says ok.
      if (auto err = d.sysproxy.set(after.SocksAddr, after.HTTPAddr)) base::logf("set system proxy: %v", err);
    }
  }
  // Connections opened under the old routing rules are cut; a change of DNS upstream alone leaves
  // them open.
  if (after.Mode != before.Mode || after.BlockLAN != before.BlockLAN || after.ProxyChina != before.ProxyChina)
    d.engine.closeActiveConns();
  writeJSON(rep, toJson({{"ok", true},
                         {"mode", after.Mode},
                         {"dns_upstream", after.DnsUpstream},
                         {"allow_lan", !after.BlockLAN},
                         {"bypass_china", !after.ProxyChina}}));
}

void elevateHandler(const ModeDeps& d, const Request&, Reply& rep) {
  if (platform::isElevated()) {
    d.config.change([](Config& c) { c.Mode = "tun"; });
    d.config.push();
    return writeJSON(rep, envelopeOK(toJson({{"elevated", true}})));
  }
  auto exe = platform::executablePath();
  if (!exe) return writeJSON(rep, envelopeFail("无法定位客户端程序: " + exe.error().message(), ""));
  d.config.save();
  writeJSON(rep, envelopeFail("未获得管理员权限（已取消或启动失败），保持智能路由", ""));
}

}  // namespace

void registerModeRoutes(Router& r, const ModeDeps& d) {
  // The lambda copies ModeDeps, which holds references: the struct may go away after registration,
  // the objects it refers to must outlive the routes.
  r.post("/v1/set_mode", [d](const Request& req, Reply& rep) { setModeHandler(d, req, rep); });
  r.post("/v1/elevate", [d](const Request& req, Reply& rep) { elevateHandler(d, req, rep); });
}

}  // namespace core
