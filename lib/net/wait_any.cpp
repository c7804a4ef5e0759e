/*
 * Waits on several one-shot events at once by pointing their callbacks at one shared event, then
 * cancels the watches still pending.
 */
#include "lib/net/wait_any.h"

#include <memory>

namespace net {

net::Task<bool> waitAny(std::vector<net::EventPtr> events, std::optional<net::Clock::duration> limit) {
  auto woken = net::Event::create(co_await net::asio::this_coro::executor);
  struct Watches {
    // A cancellation_signal cannot be moved and its slots refer back to it, so the array is
    // allocated once at its final size.
    explicit Watches(size_t n) : stops(new net::asio::cancellation_signal[n]), n(n) {}
    std::unique_ptr<net::asio::cancellation_signal[]> stops;
    size_t n;
  };
  auto watches = std::make_shared<Watches>(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // Each callback keeps `watches` alive until it has run, as asyncWait asks.
    events[i]->asyncWait(watches->stops[i].slot(), [woken, watches](bool fired) {
      if (fired) woken->fire();
    });
  }
  bool fired;
  if (limit) {
    fired = co_await woken->waitFor(*limit);
  } else {
    co_await woken->wait();
    fired = true;
  }
  // Without this, the callbacks of events that have not fired would go on holding `watches` and
  // `woken`.
  for (size_t i = 0; i < watches->n; ++i) watches->stops[i].emit(net::asio::cancellation_type::all);
  co_return fired;
}

}  // namespace net
