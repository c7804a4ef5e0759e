#include "core/control/status_routes.h"

#include "lib/china/rules.h"
#include "platform/system.h"

namespace core {

namespace {

// The statistics of the rule lists in use; while the lists in use at start are still being read
// (the first tens of milliseconds), the status does not wait for them: "source" says "loading".
wire::Json rulesInfo() {
  if (auto info = china::CurrentInfoIfReady()) return wire::encodeValue(*info);
  return toJson({{"domains", 0}, {"ip_ranges", 0}, {"source", "loading"}, {"updated_at", ""}});
}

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
                 {"rules", rulesInfo()},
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
