/*
 * Writes JSON text, parses it under a nesting limit, and copies parsed values into typed
 * variables. dump walks a value recursively through dumpTo and appendQuoted; parse and parseFirst
 * run checkNesting before the library sees the text, and turn its exceptions into base::Error. The
 * decode functions report mismatches to a DecodeState, which keeps the first failure only, so a
 * caller can decode several members and look at the state once at the end. A null or mismatched
 * value leaves the target variable untouched.
 */
#include "lib/base/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "lib/base/format.h"

namespace wire {
namespace {

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {  // JSON has no form for these; write null rather than invalid text
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Fixed notation serves 1e-6 up to just below 1e21; zero is named because it would otherwise
  // pass the a < 1e-6 test. A whole double gets no decimal point, so 2.0 is written as 2.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {  // 1e-07 -> 1e-7, as the usual encoders write it
    auto e = s.find("e-0");
    if (e != std::string::npos && e + 3 < s.size()) s.erase(e + 2, 1);
    e = s.find("e+0");
    if (e != std::string::npos && e + 3 < s.size()) s.erase(e + 2, 1);
  }
  out += s;
}

// Recurses once per nesting level, with `depth` used only for indentation. A negative `indent`
// gives compact output; zero still breaks lines, without leading spaces.
void dumpTo(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * d, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      appendQuoted(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      out += '[';
      if (v.empty()) {
        out += ']';
        return;
      }
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        dumpTo(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      if (v.empty()) {
        out += '}';
        return;
      }
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        appendQuoted(out, it.key());
        out += indent >= 0 ? ": " : ":";
        dumpTo(out, *it, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Writes `s` as a JSON string that is valid UTF-8 whatever bytes come in, replacing what cannot be
// decoded.
void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes by U+FFFD, escape the
    // line and paragraph separators that break script contexts.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (valid && len == 3) {
      unsigned cp = ((c & 0x0f) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3f) << 6) |
                    (static_cast<unsigned char>(s[i + 2]) & 0x3f);
      // Overlong forms and UTF-16 surrogate halves have the right bit pattern but are not valid
      // UTF-8, such as e0 80 80, which decodes to 0.
      if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) valid = false;
      if (valid && (cp == 0x2028 || cp == 0x2029)) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
    }
    if (valid && len == 4) {
      // The low 12 bits are left out, since the higher ones decide both bounds: f4 90 80 80 gives
      // 0x110000 and is refused.
      unsigned cp = ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3f) << 12);
      if (cp < 0x10000 || cp > 0x10ffff) valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      // Advances one byte only, so decoding resumes at the next possible lead byte; a three-byte
      // sequence cut after two bytes gives two replacements.
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

std::string dump(const Json& value, int indent) {
  std::string out;
  dumpTo(out, value, indent, 0);
  return out;
}

namespace {
base::Error parseError(const std::exception& e) {
  std::string what = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable part.
  auto close = what.find("] ");
  if (what.rfind("[json.exception", 0) == 0 && close != std::string::npos) what.erase(0, close + 2);
  return base::Error::make("json: " + what);
}
}  // namespace

namespace {

// Refuses a text whose arrays and objects nest deeper than kMaxDepth, before anything is built
// from it. Brackets inside strings do not count. With `firstOnly`, the scan ends with the first
// value, as parseFirst reads no further.
base::Error checkNesting(std::string_view text, bool firstOnly) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so \" does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return base::errorf("json: nesting deeper than %d levels", kMaxDepth);
        break;
      case ']':
      case '}':
        // An unmatched closer must not wrap the unsigned depth below zero. Whether a bracket
        // closes its own kind is left to the parser.
        if (depth > 0 && --depth == 0 && firstOnly) return {};
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

base::Result<Json> parse(std::string_view text) {
  if (auto err = checkNesting(text, false)) return err;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

base::Result<Json> parseFirst(std::string_view text) {
  if (auto err = checkNesting(text, true)) return err;
  try {
    // Reading from a stream stops after the first complete value.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

void DecodeState::fail(std::string_view what, std::string_view where) {
  // Later failures are dropped, so firstMember and the message in `first` describe the same one.
  if (first) return;
  firstMember = std::string(where);
  if (where.empty())
    first = base::errorf("json: cannot unmarshal %s", what);
  else
    first = base::errorf("json: cannot unmarshal %s into member %q", what, where);
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Ignores case for ASCII letters only; other bytes must be equal, and no locale is involved.
bool keyMatches(std::string_view field, std::string_view key) {
  if (field.size() != key.size()) return false;
  for (size_t i = 0; i < field.size(); ++i) {
    char a = field[i], b = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void decodeString(const Json& j, std::string& v, DecodeState& st, std::string_view where) {
  // null counts as absent: the variable keeps its value and no failure is recorded.
  if (j.is_null()) return;
  if (!j.is_string()) return st.fail(kindName(j), where);
  v = j.get_ref<const std::string&>();
}

void decodeBool(const Json& j, bool& v, DecodeState& st, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return st.fail(kindName(j), where);
  v = j.get<bool>();
}

void decodeDouble(const Json& j, double& v, DecodeState& st, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_number()) return st.fail(kindName(j), where);
  v = j.get<double>();
}

// Returns true only when `v` was written, so a caller can tell null or a failure from a stored
// value.
bool decodeSigned(const Json& j, int64_t& v, int64_t lo, int64_t hi, DecodeState& st,
                  std::string_view where) {
  if (j.is_null()) return false;
  // Tested first because is_number_integer() is also true for unsigned numbers, and a value above
  // INT64_MAX would turn negative when read as int64_t. Only `hi` is compared, so `lo` must not be
  // above zero and `hi` must not be negative. With hi = 127, 200 fails as "number 200".
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return st.fail("number " + std::to_string(u), where), false;
    v = static_cast<int64_t>(u);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t x = j.get<int64_t>();
    if (x < lo || x > hi) return st.fail("number " + std::to_string(x), where), false;
    v = x;
    return true;
  }
  // Floats end up here with their text, such as "number 1.5"; so does 1.0, which is a float to the
  // parser.
  st.fail(j.is_number() ? "number " + dump(j) : std::string(kindName(j)), where);
  return false;
}

bool decodeUnsigned(const Json& j, uint64_t& v, uint64_t hi, DecodeState& st,
                    std::string_view where) {
  if (j.is_null()) return false;
  // A non-negative number may be stored as signed when it was built in code and not parsed, so
  // both kinds are accepted; -1 falls through to the failure below.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    uint64_t u = j.get<uint64_t>();
    if (u > hi) return st.fail("number " + std::to_string(u), where), false;
    v = u;
    return true;
  }
  st.fail(j.is_number() ? "number " + dump(j) : std::string(kindName(j)), where);
  return false;
}

}  // namespace wire
