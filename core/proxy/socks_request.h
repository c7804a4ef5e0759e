// The SOCKS5 side of a client connection (RFC 1928, CONNECT only, no authentication): reading
// the greeting and the request, and the fixed 10-byte replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/net/stream.h"

namespace core {

// Where the client wants to go.
struct SocksRequest {
  std::string host;    // dotted IPv4, IPv6 text (IPv4-mapped as dotted), or the name as sent
  std::string target;  // host ":" port, the host in brackets when it contains ":"
};

// Reply codes; every reply carries the bound address 0.0.0.0 port 0.
enum SocksReply : uint8_t {
  kSucceeded = 0,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// Reads the greeting, answers 05 00 (no authentication, whatever methods were offered), then
// reads the request. Returns the target of a CONNECT request. Returns nothing when:
//   - a read or the method-selection write fails, or the greeting's version is not 5 (no reply);
//   - the request's version is not 5 or its command is not CONNECT (kCommandNotSupported sent);
//   - the address type is not 1, 3 or 4 (kAddressTypeNotSupported sent).
// No time limit: the caller sets deadlines if it wants them.
net::Task<std::optional<SocksRequest>> readSocksRequest(net::Stream& client);

// Writes the reply with `code`; false when the write failed.
net::Task<bool> sendSocksReply(net::Stream& client, SocksReply code);

}  // namespace core
