// Mode and routing options, administrator rights, and the on-demand rule update.
#include <algorithm>
#include <cctype>

#include "core/control/controller.h"
#include "core/sysproxy/sysproxy.h"
#include "lib/base/log.h"
#include "lib/china/rules.h"
#include "lib/china/update.h"
#include "platform/system.h"

namespace core {

using namespace std::chrono_literals;

namespace {
// Optional members tell "not sent" from "off": a member left out keeps its stored setting, while
// false changes it.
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
}  // namespace

void control::setModeHandler(const Request& req, Reply& rep) {
  modeReq body;
  (void)req.decodeBody(body);  // members read before a problem still count
  // A missing or empty mode stands for the current one, so the page can change only the DNS or LAN
  // options. The check below covers that stored mode too.
  std::string requested = body.Mode.value_or("");
  std::transform(requested.begin(), requested.end(), requested.begin(), [](unsigned char c) { return std::tolower(c); });
  if (requested.empty()) requested = currentConfig().Mode;
  if (requested != "socks" && requested != "tun") return writePlainError(rep, 400, "mode must be socks|tun");

  if (requested == "tun" && !platform::isElevated()) {
    // Remembered for the next start with administrator rights; this run stays in smart mode.
    changeConfig([](Config& c) { c.Mode = "tun"; });
    {
      // Written straight to cfg_ instead of through changeConfig, so only the running mode goes
      // back to "socks". The block releases the lock before pushConfig runs.
      std::lock_guard lock(cfgMu_);
      cfg_.Mode = "socks";
    }
    pushConfig();
    return writeJSON(rep, toJson({{"ok", false}, {"need_admin", true}, {"error", "全局路由需要管理员权限"}}));
  }

  // Taken before the change, because the steps below depend on what differs between the two
  // copies.
  Config before = currentConfig();
  changeConfig([&](Config& c) {
    c.Mode = requested;
    if (body.DnsUpstream && !body.DnsUpstream->empty()) {
      std::string dns = *body.DnsUpstream;
      if (!protocol::SplitHostPort(dns).ok) dns += ":53";
      c.DnsUpstream = dns;
    }
    // The page's options are the opposite of the stored ones: allow_lan true stores BlockLAN
    // false. The reply turns them back.
    if (body.AllowLAN) c.BlockLAN = !*body.AllowLAN;
    if (body.BypassChina) c.ProxyChina = !*body.BypassChina;
  });
  pushConfig();
  Config after = currentConfig();
  bool running;
  {
    // Only the flag is copied under the lock, so the tunnel and system proxy calls below run
    // without holding connMu_.
    std::lock_guard lock(connMu_);
    running = connRunning_;
  }
  if (after.Mode == "tun") {
    // Stopped first when the DNS server changed, so that startTun begins again with the new
    // address.
    if (after.DnsUpstream != before.DnsUpstream) stopTun();
    startTun();
    if (running) (void)clearSystemProxy();
  } else {
    deactivateTun();
    if (running) {
      // A failure here is only logged; the reply still says "ok" and the new mode stays.
      if (auto err = setSystemProxy(after.SocksAddr, after.HTTPAddr)) base::logf("set system proxy: %v", err);
    }
  }
  // Connections opened under the old routing are closed so that new ones follow the new choice. A
  // change of DNS server alone leaves them open.
  if (after.Mode != before.Mode || after.BlockLAN != before.BlockLAN || after.ProxyChina != before.ProxyChina)
    ex_->closeActiveConns();
  writeJSON(rep, toJson({{"ok", true},
                         {"mode", after.Mode},
                         {"dns_upstream", after.DnsUpstream},
                         {"allow_lan", !after.BlockLAN},
                         {"bypass_china", !after.ProxyChina}}));
}

void control::elevateHandler(const Request&, Reply& rep) {
  if (platform::isElevated()) {
    changeConfig([](Config& c) { c.Mode = "tun"; });
    pushConfig();
    return writeJSON(rep, envelopeOK(toJson({{"elevated", true}})));
  }
  auto exe = platform::executablePath();
  if (!exe) return writeJSON(rep, envelopeFail("无法定位客户端程序: " + exe.error().message(), ""));
  saveConfig();
  writeJSON(rep, envelopeFail("未获得管理员权限（已取消或启动失败），保持智能路由", ""));
}

void control::rulesUpdateHandler(const Request& req, Reply& rep) {
  // The update ends at whichever comes first, the 120 seconds or the page's cancel event.
  net::Context ctx = net::Context::withTimeout(120s);
  ctx.cancel = req.cancel;  // ends early when the page goes away
  auto result = china::Update(ctx, rulesDir_);
  // Read after the update, so success and failure alike report the rules as they stand now.
  auto info = wire::encodeValue(china::CurrentInfo());
  if (result.error) return writeJSON(rep, toJson({{"ok", false}, {"msg", result.error.message()}, {"rules", info}}));
  writeJSON(rep, toJson({{"ok", true}, {"changed", result.changed}, {"rules", info}}));
}

}  // namespace core
