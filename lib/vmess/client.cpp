#include "lib/vmess/client.h"

#include <chrono>

#include "lib/base/format.h"
#include "lib/net/context_watch.h"
#include "lib/net/tcp.h"
#include "lib/vmess/conn.h"
#include "lib/vmess/header.h"

namespace vmess {

using base::errorf;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

net::Task<Result<net::StreamPtr>> Client::Dial(net::Context ctx, std::string target) const {
  // The caller's Client may be gone once this coroutine first suspends.
  const std::string server = Server;
  const std::optional<net::asio::ip::address> localIP = LocalIP;
  const bool aeadHandshake = AlterID == 0;
  auto sec = securityByte(Security);
  if (!sec) co_return sec.error();
  auto dest = parseAddr(target);
  if (!dest) co_return errorf("vmess: bad target %q: %w", target, dest.error());
  auto id = parseUUID(UUID);
  if (!id) co_return id.error();

  // Everything the context may have to abort: the socket being connected, then the stream.
  net::tcp::socket* connecting = nullptr;
  std::shared_ptr<net::TcpStream> tcp;
  net::ContextWatch watch(co_await net::asio::this_coro::executor, ctx, [&] {
    boost::system::error_code ignored;
    if (connecting) connecting->close(ignored);
    if (tcp) tcp->close();
  });
  if (watch.reason()) co_return errorf("vmess: dial server %s: %w", server, watch.reason());

  net::DialOptions opts;
  // The context is the only limit; dialTcp wants one of its own, so it gets the time left.
  opts.timeout = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(ctx.remaining()));
  opts.keepAlive = 30s;
  opts.localIP = localIP;
  opts.prepare = [&](net::tcp::socket& s) -> Error {
    if (watch.reason()) return watch.reason();
    connecting = &s;
    return {};
  };
  auto dialed = co_await net::dialTcp(server, opts);
  connecting = nullptr;
  if (watch.reason()) co_return errorf("vmess: dial server %s: %w", server, watch.reason());
  if (!dialed) co_return errorf("vmess: dial server %s: %w", server, dialed.error());
  tcp = *dialed;

  auto c = std::make_shared<conn>(tcp, *sec, aeadHandshake, *id, std::move(*dest));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  Error err = co_await c->handshake(now);
  if (err || watch.reason()) {
    c->close();
    co_return watch.reason() ? watch.reason() : err;
  }
  co_return net::StreamPtr(std::move(c));
}

}  // namespace vmess
