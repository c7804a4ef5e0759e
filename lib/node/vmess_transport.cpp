/*
 * Turns a node description into a VMess client and dials through it. A client is built afresh for
 * every dial, so a changed bind address takes effect from the next dial on.
 */
#include "lib/node/vmess_transport.h"

#include <climits>
#include <cmath>

#include "lib/base/format.h"

namespace node {

base::Result<vmess::Client> VMessTransport::clientFor(const protocol::NodeDescriptor& n) {
  std::string network = n.Network.empty() ? "tcp" : n.Network;
  if (network != "tcp") return base::errorf("vmess transport: unsupported network %q (only raw tcp)", network);
  if (n.UUID.empty()) return base::errorf("vmess transport: node %q has no uuid", n.ID);

  vmess::Client c;
  // Both spellings occur; the lower-case one wins when both are numbers.
  for (const char* key : {"alterID", "alterid"}) {
    if (auto v = n.extraNumber(key); v && !std::isnan(*v)) {
      double t = std::trunc(*v);
      // Clamped before the cast, because converting an out-of-range double to int is undefined:
      // 64.9 becomes 64 and 1e12 becomes INT_MAX.
      c.AlterID = t >= INT_MAX ? INT_MAX : t <= INT_MIN ? INT_MIN : static_cast<int>(t);
    }
  }
  c.Security = n.extraText("security").value_or("");
  // A colon in the address means IPv6, which needs brackets before the port: "::1" with port 443
  // gives "[::1]:443".
  std::string host = n.Address.find(':') != std::string::npos ? "[" + n.Address + "]" : n.Address;
  c.Server = host + ":" + std::to_string(n.Port);
  c.UUID = n.UUID;
  c.LocalIP = BindIP();
  return c;
}

net::Task<base::Result<net::StreamPtr>> VMessTransport::Dial(net::Context ctx,
                                                             const protocol::NodeDescriptor& n,
                                                             std::string target) {
  auto client = clientFor(n);
  if (!client) co_return client.error();
  // `client` stays in this coroutine's frame until the awaited dial ends.
  co_return co_await client->Dial(ctx, std::move(target));
}

}  // namespace node
