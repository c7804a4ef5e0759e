#include "core/control/tun_mode.h"

#include "lib/base/log.h"

namespace core {

// The device, its routes and the packet bridge arrive with their own package; until then the
// hooks only say what they would do.
void TunMode::start() {
  std::lock_guard lock(mu_);
  base::logf("tun: global routing is not available in this build");
}

void TunMode::stop() { std::lock_guard lock(mu_); }

void TunMode::deactivate() { std::lock_guard lock(mu_); }

}  // namespace core
