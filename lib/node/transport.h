// Node transports: how the client opens a connection to a target through a node. The routing
// engine looks up the transport of the node's protocol with For() and calls its Dial.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/net/asio.h"
#include "lib/net/bind_target.h"
#include "lib/net/context.h"
#include "lib/net/stream.h"
#include "lib/protocol/node.h"

namespace node {

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a connection to `target` ("host:port", an IPv6 host in brackets) through `n`.
  virtual net::Task<base::Result<net::StreamPtr>> Dial(net::Context ctx, const protocol::NodeDescriptor& n,
                                                       std::string target) = 0;
  // The protocol name the transport serves.
  virtual std::string Protocol() const = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// Enters or replaces the transport of a protocol name (exact, case-sensitive). Only during
// start-up, before other tasks run: the table is read without a lock afterwards. The VMess
// transport is in the table from the start under "vmess".
void Register(std::string name, TransportPtr transport);
// The transport registered under `name`, or "node: no transport registered for protocol %q
// (plug one in)".
base::Result<TransportPtr> For(std::string_view name);

// The local address (and, in TUN mode, the interface) every node connection is dialled from;
// none lets the system choose. Safe to call from any thread: the target is swapped and read as
// one atomic reference.
void SetBindIP(std::optional<net::BindTarget> target);
std::optional<net::BindTarget> BindIP();

}  // namespace node
