// The client's self-registration at the relay network's broker: on a first start (no
// credentials in the configuration), "v1.register_user" gives it a uid and a secret.
//
// It runs beside the running service, never on the way to it: the broker is outside and may take
// the connection and never answer, or drop every packet, for the call's whole 30 s limit. Start-up
// waiting for it would keep the control port, the page, the status and quit from answering all
// that time; the user's own controls must answer whatever the outside does.
#pragma once

#include <mutex>

#include "core/config/config_store.h"
#include "lib/base/cancel.h"

namespace core {

class Registration {
 public:
  explicit Registration(ConfigStore& store) : store_(store) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Registers when the configuration in force holds no credentials and no node is in use;
  // otherwise does nothing. Blocking (up to the call's 30 s limit): the service runs it once, on a
  // background thread, after start-up.
  //   - failure: logs "auto-register failed: ERROR" and changes nothing; the next start tries again.
  //   - success: the uid and secret go into the configuration in force, which is saved through
  //     the store (whatever the user changed meanwhile stays) and handed to the routing engine;
  //     logs "auto-registered as uid=UID (saved to PATH)". When credentials or the broker were
  //     set through the control API meanwhile, those win and the answer is dropped.
  //   - stopped: the call is abandoned without a log line and nothing is changed or written.
  void ensureCredentials();

  // Abandons a registration under way and any later one: the broker call ends at once, and once
  // stop() returns the configuration is neither changed nor written by registration (a save
  // already under way finishes first). Any thread, any number of times.
  void stop();

 private:
  ConfigStore& store_;
  const base::CancelPtr cancel_ = base::Cancel::make();
  std::mutex mu_;  // held while the answer is applied and saved; stop() waits for it
  bool stopped_ = false;
};

}  // namespace core
