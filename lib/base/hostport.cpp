/*
 * Splits an address at its last colon and reports a malformed one as an error that names the
 * address.
 */
#include "lib/base/hostport.h"

#include "lib/base/format.h"

namespace base {

namespace {
Error addrError(std::string_view addr, std::string_view why) { return errorf("address %s: %s", addr, why); }
}  // namespace

Result<HostPort> splitHostPort(std::string_view addr) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  // The port starts after the last colon.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, missingPort);

  HostPort out;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // no '[' resp. ']' may follow these positions
  // front() is defined here, as finding a colon proves `addr` is not empty.
  if (addr.front() == '[') {
    // The first ']' must sit just before the last colon.
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, missingPort);
    // Something other than the port's colon follows the bracket: [::1]:80:90 has too many colons,
    // [::1]x:80 counts as having no port.
    if (end + 1 != colon) return addrError(addr, addr[end + 1] == ':' ? tooManyColons : missingPort);
    out.host = std::string(addr.substr(1, end - 1));
    // Skips the brackets already accepted, so a further one is an error: for [::1]:9909 the
    // searches start at 1 and 5.
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return addrError(addr, tooManyColons);
  }
  if (addr.find('[', noOpenFrom) != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
  if (addr.find(']', noCloseFrom) != std::string_view::npos) return addrError(addr, "unexpected ']' in address");
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

}  // namespace base
