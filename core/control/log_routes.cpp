#include "core/control/log_routes.h"

namespace core {

namespace {

// {"lines": [...]}: the lines kept, oldest first, each with its time prefix. Nothing secret is
// ever logged (passwords, tokens and credentials never reach a log line), so the lines go out as
// they are.
void logHandler(const LogDeps& d, const Request&, Reply& rep) {
  wire::Json lines = wire::Json::array();
  for (auto& line : d.log.recent().lines()) lines.push_back(std::move(line));
  writeJSON(rep, toJson({{"lines", std::move(lines)}}));
}

}  // namespace

void registerLogRoutes(Router& r, const LogDeps& d) {
  r.any("/v1/log", [d](const Request& req, Reply& rep) { logHandler(d, req, rep); });
}

}  // namespace core
