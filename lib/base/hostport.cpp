#include "lib/base/hostport.h"

#include "lib/base/format.h"

namespace base {

Result<HostPort> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return errorf("address %s: %s", addr, why); };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (host.find(']') != std::string_view::npos || addr.find(']', colon) != std::string_view::npos)
    return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace base
