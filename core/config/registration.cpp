#include "core/config/registration.h"

#include "lib/base/log.h"
#include "lib/jrpc/client.h"
#include "lib/protocol/records.h"

namespace core {

namespace {
bool needsCredentials(const Config& c) { return c.UID == 0 || c.Secret.empty(); }
}  // namespace

void Registration::ensureCredentials() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  Config cfg = store_.current();
  if (!needsCredentials(cfg) || !cfg.DirectNode.Address.empty()) return;
  jrpc::Client broker(cfg.BrokerURL, std::chrono::seconds(30));
  broker.cancelWith(cancel_);
  protocol::RegisterResult reg;
  wire::Json empty = wire::Json::object();
  auto err = broker.Call("v1.register_user", &empty, &reg);
  std::lock_guard lock(mu_);
  if (stopped_) return;  // abandoned at shut-down: no line, no write
  if (err) {
    base::logf("auto-register failed: %v", err);
    return;
  }
  bool applied = false;
  // Into the configuration as it stands now, not the copy taken before the call: the user may
  // have changed the mode, the node or other settings through the page meanwhile, and the save
  // keeps them.
  store_.change([&](Config& c) {
    // Credentials or another broker set through the control API meanwhile win over this answer.
    if (!needsCredentials(c) || c.BrokerURL != cfg.BrokerURL) return;
    c.UID = reg.UID;
    c.Secret = reg.Secret;
    applied = true;
  });
  if (!applied) return;
  store_.push();  // the relay network authenticates with what the engine holds
  base::logf("auto-registered as uid=%d (saved to %s)", reg.UID, store_.path());
}

void Registration::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cancel_->cancel();
}

}  // namespace core
