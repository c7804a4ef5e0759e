// The client's own log for the page: the last lines the logger kept in memory.
#pragma once

#include "core/control/router.h"
#include "lib/base/log.h"

namespace core {

struct LogDeps {
  const base::Logger& log;
};

void registerLogRoutes(Router& r, const LogDeps& d);

}  // namespace core
