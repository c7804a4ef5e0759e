/*
 * Turns a format string and a list of type-erased arguments into text, or into an Error that keeps
 * the first %w argument as its cause. vformat and verrorf both run formatImpl, which scans the
 * directives from left to right and hands each one, with the next argument, to appendValue. The
 * argument's kind decides how it is printed and the verb only selects a variant such as hex or
 * quoted, so %d given a text prints the text.
 */
#include "lib/base/format.h"

#include <charconv>
#include <cstdio>

namespace base {
namespace {

void appendUnsigned(std::string& out, uint64_t v, int base = 10) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

void appendSigned(std::string& out, int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double, in plain notation for ordinary magnitudes.
void appendFloat(std::string& out, double v) {
  // Zero and magnitudes from 1e-4 to just below 1e21 use fixed notation, so 0.5 gives 0.5 and 1e21
  // gives 1e+21. Those limits keep the text far shorter than the buffer.
  char buf[64];
  double a = v < 0 ? -v : v;
  auto fmt = (a == 0 || (a >= 1e-4 && a < 1e21)) ? std::chars_format::fixed
                                                  : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
}

// Pads on the left up to `width` and never cuts a longer text. Zeros go between the sign and the
// digits: -5 with width 4 becomes -005, where plain padding would give 00-5.
void appendPadded(std::string& out, std::string digits, int width, bool zero) {
  if (width > 0 && static_cast<int>(digits.size()) < width) {
    size_t pad = width - digits.size();
    if (zero && !digits.empty() && digits[0] == '-') {
      out += '-';
      out.append(pad, '0');
      out.append(digits, 1);
      return;
    }
    out.append(pad, zero ? '0' : ' ');
  }
  out += digits;
}

void appendValue(std::string& out, const FmtArg& a, char verb, int width, bool zero, int prec) {
  using K = FmtArg::Kind;
  std::string s;
  switch (a.kind) {
    case K::Text:
      if (verb == 'q') {
        out += quote(a.text);
      } else if (verb == 'x') {
        out += hexEncode({reinterpret_cast<const uint8_t*>(a.text.data()), a.text.size()});
      } else {
        // Text is padded with spaces even under the zero flag.
        appendPadded(out, std::string(a.text), width, false);
      }
      return;
    case K::Int:
      if (verb == 'x') {
        if (a.i < 0) s += '-';
        // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude has no
        // int64_t form; -255 comes out as -ff.
        appendUnsigned(s, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : a.i, 16);
      } else {
        appendSigned(s, a.i);
      }
      break;
    case K::Uint:
      appendUnsigned(s, a.u, verb == 'x' ? 16 : 10);
      break;
    case K::Float:
      if (prec >= 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", prec, a.f);
        s = buf;
      } else {
        appendFloat(s, a.f);
      }
      break;
    case K::Bool:
      s = a.u ? "true" : "false";
      break;
    case K::Err:
      s = a.err->message();
      if (verb == 'q') s = quote(s);
      break;
    case K::Duration:
      s = formatDuration(std::chrono::nanoseconds(a.i));
      break;
    case K::Bytes:
      if (verb == 'x' || verb == 'v') {
        s = hexEncode(a.bytes);
      } else {
        s.assign(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
        if (verb == 'q') s = quote(s);
      }
      break;
  }
  appendPadded(out, std::move(s), width, zero);
}

std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool zero = false;
    int width = 0, prec = -1;
    // A leading 0 is the zero-padding flag and the digits after it are the width: %02d gives zero
    // = true and width = 2, so 7 prints as 07.
    if (fmt[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      prec = 0;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
    }
    // The format ended inside a directive, as in "50%5"; nothing is written for it.
    if (i >= fmt.size()) break;
    char verb = fmt[i];
    // Too few arguments show up in the text, as %!d(MISSING), instead of reading past the list.
    // Surplus arguments are ignored.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Only the first %w error is recorded, even if it is empty; the pointer refers to the caller's
    // Error and is not a copy.
    if (verb == 'w' && next->kind == FmtArg::Kind::Err && wrapped && !*wrapped) *wrapped = next->err;
    appendValue(out, *next++, verb, width, zero, prec);
  }
  return out;
}

}  // namespace

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error verrorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string msg = formatImpl(fmt, args, &wrapped);
  // An empty error under %w prints as <nil> and leaves no cause. The pointer is still valid here,
  // since the arguments outlive this call.
  if (wrapped && *wrapped) return Error::wrap(std::move(msg), *wrapped);
  return Error::make(std::move(msg));
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep well-formed multi-byte UTF-8 sequences as they are.
    size_t len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (c >= 0xf8) len = 0;
    // Bytes 0x80 to 0xc1 cannot start a sequence and have length 0, so a stray continuation byte
    // is escaped; so is a sequence cut off by the end of the text.
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (valid) {
      out.append(s.substr(i, len));
      i += len - 1;
      continue;
    }
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  out += '"';
  return out;
}

namespace {
// Writes v / 10^prec with the fraction's trailing zeros removed ("1.5", "2").
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int k = 0; k < prec; ++k) pow *= 10;
  appendUnsigned(out, v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Restores the leading zeros that to_string drops: 1050 with prec 3 leaves 50, padded to 050 and
  // trimmed to 05, giving 1.05.
  digits.insert(0, prec - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  if (ns == 0) return "0s";
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : ns;
  if (ns < 0) out += '-';
  if (u < 1000) {
    appendUnsigned(out, u);
    out += "ns";
  } else if (u < 1000000) {
    appendFraction(out, u, 3);
    out += "µs";
  } else if (u < 1000000000) {
    appendFraction(out, u, 6);
    out += "ms";
  } else {
    uint64_t h = u / 3600000000000ULL;
    u %= 3600000000000ULL;
    uint64_t m = u / 60000000000ULL;
    u %= 60000000000ULL;
    if (h) {
      appendUnsigned(out, h);
      out += 'h';
    }
    // Minutes are written after hours even when zero, so one hour reads 1h0m0s.
    if (h || m) {
      appendUnsigned(out, m);
      out += 'm';
    }
    appendFraction(out, u, 9);
    out += 's';
  }
  return out;
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  // Sized up front, then each byte fills two places, high nibble first: 0x0a gives 0a.
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  return out;
}

}  // namespace base
