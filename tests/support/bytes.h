// Bytes written by hand in tests: protocol messages as lists of values, texts as byte views.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace testsupport {

// The values of the list as bytes (each taken modulo 256), in a string.
inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The text's bytes, without a copy: the text must outlive the view.
inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace testsupport
