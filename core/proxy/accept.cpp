#include "core/proxy/accept.h"

#include "lib/net/event.h"

namespace core {

net::Task<> acceptLoop(std::shared_ptr<net::tcp::acceptor> listener, ConnHandler handle, Exchanger& ex, Stats& st) {
  // Replies are small writes that must not wait for an acknowledgement. Accepted connections
  // take TCP_NODELAY from their listener (Linux and the BSD stacks copy it), which saves a
  // system call per connection; each is set alone only when the listener refused it.
  boost::system::error_code listenerNoDelay;
  listener->set_option(net::tcp::no_delay(true), listenerNoDelay);
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(net::useTuple);
    if (ec) {
      if (ec == net::asio::error::no_descriptors || ec == net::asio::error::no_buffer_space ||
          ec == net::asio::error::connection_aborted || ec == net::asio::error::try_again) {
        co_await net::sleepFor(std::chrono::milliseconds(5));
        continue;
      }
      co_return;
    }
    if (listenerNoDelay) {
      boost::system::error_code ignored;
      sock.set_option(net::tcp::no_delay(true), ignored);
    }
    net::asio::co_spawn(listener->get_executor(), handle(std::make_shared<net::TcpStream>(std::move(sock)), ex, st),
                        net::asio::detached);
  }
}

}  // namespace core
