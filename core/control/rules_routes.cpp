#include "core/control/rules_routes.h"

#include "lib/china/rules.h"

namespace core {

namespace {

// Ends early when the page goes away (and nobody else waits for the same download).
net::Task<> rulesUpdateHandler(RulesDeps d, const Request& req, Reply& rep) {
  auto result = co_await d.updates.run(req.cancel);
  auto info = wire::encodeValue(china::CurrentInfo());
  if (result.error) {
    writeJSON(rep, toJson({{"ok", false}, {"msg", result.error.message()}, {"rules", info}}));
    co_return;
  }
  writeJSON(rep, toJson({{"ok", true}, {"changed", result.changed}, {"rules", info}}));
}

}  // namespace

void registerRulesRoutes(Router& r, const RulesDeps& d) {
  r.postAsync("/v1/rules/update", [d](const Request& req, Reply& rep) { return rulesUpdateHandler(d, req, rep); });
}

}  // namespace core
