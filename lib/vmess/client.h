// The VMess client over plain TCP: one Client describes one dial to a VMess server; Dial sends
// the request header for a TCP target and returns the stream that carries the target's bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/net/asio.h"
#include "lib/net/bind_target.h"
#include "lib/net/context.h"
#include "lib/net/stream.h"

namespace vmess {

struct Client {
  std::string Server;    // "host:port", an IPv6 host in brackets
  std::string UUID;      // 32 hexadecimal digits, with or without "-"
  int AlterID = 0;       // 0: AEAD header; anything else: the legacy header
  std::string Security;  // "", "auto", "chacha20", "chacha20-poly1305", "aes-128-gcm", "none", "zero"
  std::optional<net::BindTarget> LocalIP;  // local address (and interface) to dial from

  // Connects to the server and sends the request for `target` ("host:port"). The context bounds
  // the TCP connect and the header write; the response header is read by the first read().
  net::Task<base::Result<net::StreamPtr>> Dial(net::Context ctx, std::string target) const;
};

}  // namespace vmess
