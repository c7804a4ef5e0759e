#include "core/control/status_routes.h"

#include "lib/china/rules.h"
#include "platform/system.h"

namespace core {

namespace {

void statusHandler(const StatusDeps& d, const Request&, Reply& rep) {
  Config cfg = d.config.current();
  JsonMap status{{"allow_lan", !cfg.BlockLAN},
                 {"api_email", cfg.APIEmail},
                 {"api_route", d.apiRace.route()},
                 {"api_url", cfg.APIURL},
                 {"bypass_china", !cfg.ProxyChina},
                 {"connected", toJson(d.engine.status())},
                 {"control_url", "http://" + cfg.ControlAddr},
                 {"dns_upstream", cfg.DnsUpstream},
                 {"elevated", platform::isElevated()},
                 {"is_mobile", false},
                 {"kicked", d.session.kickedMsg()},
                 {"mode", cfg.Mode},
                 {"rules", wire::encodeValue(china::CurrentInfo())},
                 {"socks5", toJson(socks5State(cfg, d.socks5))},
                 {"socks_addr", cfg.SocksAddr},
                 {"usage", toJson(d.counters.snapshot())}};
  writeJSON(rep, toJson(status));
}

}  // namespace

void registerStatusRoutes(Router& r, const StatusDeps& d) {
  r.any("/v1/status", [d](const Request& req, Reply& rep) { statusHandler(d, req, rep); });
}

}  // namespace core
