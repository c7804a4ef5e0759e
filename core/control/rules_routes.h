// The on-demand update of the smart-routing rule lists.
#pragma once

#include "core/control/router.h"
#include "lib/china/rule_updates.h"

namespace core {

struct RulesDeps {
  china::RuleUpdates& updates;
};

void registerRulesRoutes(Router& r, const RulesDeps& d);

}  // namespace core
