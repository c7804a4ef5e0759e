// Smart-routing rules: is a destination a mainland-China host, is it on the local network.
//
// The China answers come from the rule set in use: the one installed last by the cache loader or
// an update (lib/china/update.h), or, until then, the built-in rule set compiled into the
// program, built on first demand. Lookups take no lock and may run on any thread; none of them
// reports an error (bad input is simply not matched).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/json.h"
#include "lib/base/timestamp.h"

namespace china {

// Statistics of a rule set, as the control API shows them under "rules".
struct Info {
  // Distinct suffix rules + distinct full-name rules + expressions + keywords.
  int64_t Domains = 0;
  int64_t IPRanges = 0;
  // "builtin" or "downloaded" (cached or freshly downloaded).
  std::string Source;
  // Built-in: the date of the built-in lists; cached: the modification time of the cached domain
  // file; downloaded: the moment of installation.
  base::Timestamp UpdatedAt;

  static constexpr auto jsonFields() {
    return std::tuple{wire::field("domains", &Info::Domains), wire::field("ip_ranges", &Info::IPRanges),
                      wire::field("source", &Info::Source), wire::field("updated_at", &Info::UpdatedAt)};
  }
};

// True for an IPv4 address (4 bytes, or 16 bytes holding an IPv4-mapped IPv6 address) inside a
// range of the rule set in use. Any other address is not Chinese.
bool IsChineseIP(std::span<const uint8_t> ip);

// True when the name is matched by a domain rule, or is "cn" or ends in ".cn". Case and one
// trailing dot do not matter.
bool IsChineseDomain(std::string_view name);

// A name or an IP literal, optionally in square brackets, without a port: IsChineseIP for a
// literal (so IPv6 addresses other than IPv4-mapped ones are not Chinese), IsChineseDomain for a
// name.
bool IsChineseHost(std::string_view host);

// Loopback, private, link-local and unspecified addresses; "localhost", names under ".local" or
// ".localhost", and names of a single label (the empty name included).
bool IsLAN(std::string_view host);

// A copy of the statistics of the rule set in use (the built-in set is built first when nothing
// is installed yet).
Info CurrentInfo();
// The same without waiting: nullopt while the lists in use at start are still being read.
std::optional<Info> CurrentInfoIfReady();

}  // namespace china
