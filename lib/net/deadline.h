// One direction's deadline for a stream: an absolute time after which operations fail with
// errTimeout. A pending operation is bound to the deadline's cancellation slot and is cancelled
// when the time passes. Costs nothing while no deadline is set.
#pragma once

#include <memory>
#include <optional>

#include "lib/net/asio.h"

namespace net {

class Deadline {
 public:
  explicit Deadline(Executor ex);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(std::optional<TimePoint> at);
  // True when a deadline is set and has passed.
  bool expired() const;
  // The slot to bind the next operation to; it is cancelled when the deadline passes.
  asio::cancellation_slot slot();
  // Cancels a pending operation now (used by close()).
  void cancelPending();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace net
