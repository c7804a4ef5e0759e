// The presence area of the account-service stand-in: "node/heartbeat" and "node/leave" with
// {"node_id": n}, accepted for a valid token and a product number above 0, every call recorded
// with the time it came.
#include "tests/support/account_standin.h"

namespace testsupport {

void AccountStandin::installPresence() {
  for (const char* path : {"node/heartbeat", "node/leave"}) {
    route(path, [this, path](const AccountCall& c) {
      PresenceCall rec{path, 0, c.token, false, std::chrono::steady_clock::now()};
      if (c.body.is_object()) {
        auto it = c.body.find("node_id");
        if (it != c.body.end() && it->is_number_integer()) rec.nodeID = it->get<int64_t>();
      }
      std::string email;
      std::optional<HttpReply> refused = requireSignIn(c, email);
      if (!refused && rec.nodeID <= 0) refused = envelope(422, "节点不存在", wire::Json{{"field", "node_id"}});
      rec.accepted = !refused;
      {
        std::lock_guard lock(mu_);
        presence_.push_back(rec);
      }
      presenceChanged_.notify_all();
      return refused ? *refused : ok();
    });
  }
}

std::vector<PresenceCall> AccountStandin::presenceCalls() const {
  std::lock_guard lock(mu_);
  return presence_;
}

bool AccountStandin::waitPresence(const std::function<bool(const std::vector<PresenceCall>&)>& until,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return presenceChanged_.wait_for(lock, limit, [&] { return until(presence_); });
}

}  // namespace testsupport
