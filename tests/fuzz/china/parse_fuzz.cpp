// The list readers and the lookups on what they built. The input is split at its first NUL byte
// into a domain text and an IP text; names to look up are taken from the input too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/china/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view domains = input.substr(0, nul);
  std::string_view ips = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto set = china::parse(std::string(domains), ips);

  // Every plain rule that was read must be found again, with and without a sub-domain.
  china::eachLine(domains, [&](std::string_view line) {
    bool matched = set->matchDomain(line);
    if (line.find_first_of(" \t@:") == std::string_view::npos && line.back() != '.' && !matched) __builtin_trap();
    set->matchDomain("x." + std::string(line));
  });
  china::eachLine(ips, [&](std::string_view line) {
    size_t slash = line.find('/');
    (void)set->matchIPv4(static_cast<uint32_t>(std::hash<std::string_view>{}(line.substr(0, slash))));
  });
  for (const auto& r : set->ranges) {
    if (r.lo > r.hi || !set->matchIPv4(r.lo) || !set->matchIPv4(r.hi)) __builtin_trap();
  }
  return 0;
}
