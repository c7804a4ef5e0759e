// Makes a blocking step (a dial, a handshake) respect its caller's Context: while the watch is
// alive, the end of the context (its cancel event fires or its deadline passes) runs a callback
// once, on the network loop; the callback aborts the step, typically by closing its socket.
#pragma once

#include <functional>
#include <memory>

#include "lib/base/error.h"
#include "lib/net/asio.h"
#include "lib/net/context.h"  // errCanceled()
#include "lib/net/stream.h"   // errTimeout()

namespace net {

class ContextWatch {
 public:
  // Starts watching. A context that has already ended does not run `onEnd`: reason() tells at
  // once, and the caller should not start the step at all.
  ContextWatch(Executor ex, const Context& ctx, std::function<void()> onEnd);
  ~ContextWatch();  // stops watching; `onEnd` is not run afterwards
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Why the context ended: errTimeout() for the deadline, errCanceled() for the cancel event;
  // empty while it has not ended.
  const base::Error& reason() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace net
