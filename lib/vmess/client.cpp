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
  const std::optional<net::BindTarget> localIP = LocalIP;
  const bool aeadHandshake = AlterID == 0;
  auto sec = securityByte(Security);
  if (!sec) co_return sec.error();
  auto dest = parseAddr(target);
  if (!dest) co_return errorf("vmess: bad target %q: %w", target, dest.error());
  auto id = parseUUID(UUID);
  if (!id) co_return id.error();

  // The dial honours the context itself; after it, the watch aborts the header write.
  std::shared_ptr<net::TcpStream> tcp;
  net::ContextWatch watch(co_await net::asio::this_coro::executor, ctx, [&] {
    if (tcp) tcp->close();
  });
  if (watch.reason()) co_return errorf("vmess: dial server %s: %w", server, watch.reason());

  net::DialOptions opts;
  // The context is the only limit, so the dial's own one is the time left.
  opts.timeout = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(ctx.remaining()));
  opts.keepAlive = 30s;
  opts.bind = localIP;
  opts.context = ctx;
  auto dialed = co_await net::dialTcp(server, opts);
  // A dial cut short by the context reports the context's reason, not the dial's wording of it.
  if (auto why = ctx.err()) co_return errorf("vmess: dial server %s: %w", server, why);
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
