// "host:port" texts the ordinary way: the host without brackets, the port as written.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace base {

struct HostPort {
  std::string host;  // an IPv6 host without its brackets
  std::string port;  // as written, possibly empty or not a number
};

// Splits at the colon before the port: "[::1]:80" gives "::1" and "80", "h:80" gives "h" and
// "80", ":80" gives "" and "80". Errors: "address A: missing port in address", "address A: too
// many colons in address", "address A: missing ']' in address", "address A: unexpected '[' in
// address", "address A: unexpected ']' in address".
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace base
