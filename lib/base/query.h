// Query strings: reading the values a control request carries, and writing the values the
// client puts into account-service paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A value as a form encodes it: unreserved characters as they are, a space as "+", every other
// byte as %XX. The result can never add a member to a query or change the path before it.
std::string queryEscape(std::string_view s);

// The first value of `name` in `query` ("a=1&b=2", without the "?"), decoded ("+" a space, %XX
// a byte); nullopt when absent. A pair whose name or value holds a malformed escape or a ";"
// is skipped; a name without "=" has the value "".
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// A page number or page size of a paged list: the first value of `name` read as a decimal
// integer; a missing, unreadable, zero or negative value gives `fallback`.
int64_t pagingValue(std::string_view query, std::string_view name, int64_t fallback);

}  // namespace base
