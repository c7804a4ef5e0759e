// The on-demand update of the smart-routing rule lists.
#pragma once

#include "core/control/router.h"
#include "core/control/rule_updates.h"

namespace core {

struct RulesDeps {
  RuleUpdates& updates;
};

void registerRulesRoutes(Router& r, const RulesDeps& d);

}  // namespace core
