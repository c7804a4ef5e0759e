// Synthetic rule lists of a chosen size, for the cache and update tests.
#pragma once

#include <string>

namespace chinatest {

// `n` distinct suffix rules d0.example.org, d1.example.org, ...
inline std::string domainList(int n, const std::string& first = "d") {
  std::string out = "# domain list\n";
  out.reserve(static_cast<size_t>(n) * 20);
  for (int i = 0; i < n; ++i) out += first + std::to_string(i) + ".example.org\n";
  return out;
}

// `n` (at most 65,536) distinct /24 blocks 20.0.0.0/24, 20.0.1.0/24, ...
inline std::string ipList(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 16);
  for (int i = 0; i < n; ++i)
    out += "20." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24\n";
  return out;
}

}  // namespace chinatest
