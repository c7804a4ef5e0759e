// Printf-style formatting with the verbs the product's messages use:
//   %s %v  a value in its plain form (text, number, true/false, an error's message, "<nil>" for
//          an empty error, a duration such as 150ms or 1.5s)
//   %d     a decimal integer          %t  true or false
//   %q     a text in double quotes with escapes      %x  bytes or a number in lower-case hex
//   %w     an error's message; errorf() also keeps that error as the cause
//   %%     a percent sign
// Width and precision are accepted for numbers (%5d, %02d, %.1f).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"

namespace base {

// One formatting argument, type-erased so the formatter itself is compiled once.
struct FmtArg {
  enum class Kind { Text, Int, Uint, Float, Bool, Err, Duration, Bytes };
  Kind kind;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  const Error* err = nullptr;
  std::span<const uint8_t> bytes;

  FmtArg(std::string_view s) : kind(Kind::Text), text(s) {}                 // NOLINT
  FmtArg(const std::string& s) : kind(Kind::Text), text(s) {}               // NOLINT
  FmtArg(const char* s) : kind(Kind::Text), text(s ? s : "") {}             // NOLINT
  FmtArg(bool b) : kind(Kind::Bool), u(b) {}                                // NOLINT
  FmtArg(const Error& e) : kind(Kind::Err), err(&e) {}                      // NOLINT
  FmtArg(std::span<const uint8_t> b) : kind(Kind::Bytes), bytes(b) {}       // NOLINT
  FmtArg(const std::vector<uint8_t>& b) : kind(Kind::Bytes), bytes(b) {}    // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::Int), i(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::Uint), u(v) {}  // NOLINT
  FmtArg(double v) : kind(Kind::Float), f(v) {}  // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind(Kind::Duration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
};

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string strformat(std::string_view fmt, const A&... args) {
  return vformat(fmt, {FmtArg(args)...});
}

// Like strformat, and the result is an Error; the first argument formatted with %w becomes the
// cause, so callers can still find it with Error::is() or Error::code().
Error verrorf(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, {FmtArg(args)...});
}

// Go-style quoting of a text: double quotes, backslash escapes, non-printable bytes as \xNN.
std::string quote(std::string_view s);
// A duration as 1h2m3.5s, 150ms, 20µs or 0s.
std::string formatDuration(std::chrono::nanoseconds d);
std::string hexEncode(std::span<const uint8_t> bytes);

}  // namespace base
