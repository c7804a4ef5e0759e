// The ordinary split of a network address "host:port": an IPv6 host is written in brackets and
// comes out without them ("[::1]:9909" gives "::1" and "9909"). Records that keep brackets and
// split at the last colon use protocol::SplitHostPort instead.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace base {

struct HostPort {
  std::string host;  // without brackets; may be empty (":80")
  std::string port;  // as written: not checked to be a number, may be empty ("host:")
};

// Splits `addr` into host and port. Fails, naming the address, when there is no port
// ("address 127.0.0.1: missing port in address"), when an unbracketed host holds a colon
// ("too many colons in address"), or when brackets are missing or misplaced
// ("missing ']' in address", "unexpected '[' in address", "unexpected ']' in address").
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace base
