// Setting up obfuscated connections: the dialing side "a" (the client) and the accepting side
// "b" (a bridge). Each side sends its ephemeral X25519 public key (32 bytes, raw); both derive
// the two directions' keys from the shared secret.
#pragma once

#include <optional>
#include <string>

#include "lib/base/result.h"
#include "lib/net/asio.h"
#include "lib/net/bind_target.h"
#include "lib/obfs/conn.h"

namespace obfs {

// Dials `addr` ("host:port") over TCP, from `local` when given (tied to its interface when it
// names one), and runs the client
// handshake. `timeout` limits the TCP connect and, separately, the handshake; on a failed
// handshake the TCP connection is closed.
net::Task<base::Result<ConnPtr>> DialWithLocal(std::string addr, std::optional<net::BindTarget> local,
                                               net::Clock::duration timeout);

// The handshakes on an already connected raw stream; deadlines are the caller's business.
net::Task<base::Result<ConnPtr>> clientHandshake(net::StreamPtr raw);
net::Task<base::Result<ConnPtr>> serverHandshake(net::StreamPtr raw);

// The accepting side's counterpart of DialWithLocal: the server handshake on an accepted
// connection within `timeout`; on failure the connection is closed.
net::Task<base::Result<ConnPtr>> Accept(net::StreamPtr raw, net::Clock::duration timeout);

}  // namespace obfs
