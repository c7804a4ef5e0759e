// The wire JSON layer. Every record declares its members once, in field order, with their keys:
//
//   struct Token {
//     uint64_t UID = 0; std::string Comment;
//     static constexpr auto jsonFields() {
//       return std::tuple{wire::field("uid", &Token::UID),
//                         wire::field("comment", &Token::Comment, wire::omitEmpty)};
//     }
//   };
//
// Writing keeps field order, leaves out omit-when-empty members that are empty, writes
// dictionaries (std::map) in ascending key order and escapes <, > and & as \u003c, \u003e, \u0026.
// Reading ignores unknown members, matches names exactly first and then without regard to case,
// leaves absent and null members as they were, and keeps going after a member of the wrong type
// (the first such problem is returned once the whole object has been read).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace wire {

using Json = nlohmann::ordered_json;

// A JSON value kept undecoded: `text` holds its compact encoding ("" when absent).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

enum Omit { always = 0, omitEmpty = 1 };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Omit omit = always) {
  return {key, member, omit};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// ---- text form ---------------------------------------------------------------------------

// The deepest nesting of arrays and objects a JSON text may have. Every document the client
// reads comes from outside (the account service, the broker, files a user can edit); the
// readers and writers walk values recursively, so the depth is bounded where the text is parsed,
// far inside any thread's stack.
inline constexpr size_t kMaxDepth = 512;

// Compact (indent < 0) or indented with `indent` spaces per level, no trailing line break.
std::string dump(const Json& value, int indent = -1);
// Parses a JSON text; the error reads "json: ...". A text nested deeper than kMaxDepth fails
// ("json: nesting deeper than 512 levels").
base::Result<Json> parse(std::string_view text);
// Appends a JSON string literal with the escapes above.
void appendQuoted(std::string& out, std::string_view text);

// ---- decoding context ----------------------------------------------------------------------

struct DecodeState {
  base::Error first;        // first type problem met
  std::string firstMember;  // the member it was met in ("" at the top level)
  void fail(std::string_view what, std::string_view where);
};

const char* kindName(const Json& v);
bool keyMatches(std::string_view field, std::string_view key);  // equal without regard to case

// ---- value codecs ----------------------------------------------------------------------------

template <class T>
Json encodeValue(const T& v);
template <class T>
void decodeValue(const Json& j, T& v, DecodeState& st, std::string_view where);
template <class T>
bool isEmptyValue(const T& v);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};

template <Record T>
Json encodeRecord(const T& rec) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& v = rec.*(f.member);
           if (f.omit == omitEmpty && isEmptyValue(v)) return;
           out[std::string(f.key)] = encodeValue(v);
         }()),
         ...);
      },
      T::jsonFields());
  return out;
}

template <Record T>
void decodeRecord(const Json& j, T& rec, DecodeState& st, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    st.fail(kindName(j), where);
    return;
  }
  constexpr auto fields = T::jsonFields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool done = false;
    // Exact name first, then the first name equal without regard to case.
    std::apply([&](const auto&... f) {
      ((!done && f.key == key ? (decodeValue(*it, rec.*(f.member), st, f.key), done = true) : false), ...);
    }, fields);
    if (done) continue;
    std::apply([&](const auto&... f) {
      ((!done && keyMatches(f.key, key) ? (decodeValue(*it, rec.*(f.member), st, f.key), done = true) : false), ...);
    }, fields);
  }
}

template <class T>
Json encodeValue(const T& v) {
  if constexpr (Record<T>) {
    return encodeRecord(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.text.empty()) return Json();
    auto parsed = parse(v.text);
    return parsed ? *parsed : Json();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return Json(v);
  } else if constexpr (IsByteArray<T>::value) {
    Json arr = Json::array();
    for (uint8_t b : v) arr.push_back(static_cast<unsigned>(b));
    return arr;
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(encodeValue(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) obj[k] = encodeValue(e);  // std::map: ascending byte order
    return obj;
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue(*v) : Json();
  } else {
    static_assert(sizeof(T) == 0, "no JSON codec for this type");
  }
}

void decodeString(const Json& j, std::string& v, DecodeState& st, std::string_view where);
void decodeBool(const Json& j, bool& v, DecodeState& st, std::string_view where);
void decodeDouble(const Json& j, double& v, DecodeState& st, std::string_view where);
bool decodeSigned(const Json& j, int64_t& v, int64_t lo, int64_t hi, DecodeState& st, std::string_view where);
bool decodeUnsigned(const Json& j, uint64_t& v, uint64_t hi, DecodeState& st, std::string_view where);

template <class T>
void decodeValue(const Json& j, T& v, DecodeState& st, std::string_view where) {
  if constexpr (Record<T>) {
    decodeRecord(j, v, st, where);
  } else if constexpr (std::is_same_v<T, Json>) {
    v = j;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    v.text = dump(j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    decodeString(j, v, st, where);
  } else if constexpr (std::is_same_v<T, bool>) {
    decodeBool(j, v, st, where);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = v;
    decodeDouble(j, d, st, where);
    v = static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    if (decodeSigned(j, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), st, where))
      v = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    if (decodeUnsigned(j, x, std::numeric_limits<T>::max(), st, where)) v = static_cast<T>(x);
  } else if constexpr (IsByteArray<T>::value) {
    if (j.is_null()) return;
    if (!j.is_array()) return st.fail(kindName(j), where);
    v.fill(0);
    for (size_t i = 0; i < j.size() && i < v.size(); ++i) decodeValue(j[i], v[i], st, where);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) return st.fail(kindName(j), where);
    v.clear();
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) decodeValue(j[i], v[i], st, where);
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_object()) return st.fail(kindName(j), where);
    for (auto it = j.begin(); it != j.end(); ++it) decodeValue(*it, v[it.key()], st, where);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    // Decoded aside, so that a value of the wrong type leaves the member as it was (absent stays
    // absent instead of turning into a default value).
    typename T::value_type decoded = v ? *v : typename T::value_type{};
    DecodeState inner;
    decodeValue(j, decoded, inner, where);
    if (inner.first) {
      if (!st.first) st = std::move(inner);
      return;
    }
    v = std::move(decoded);
  } else {
    static_assert(sizeof(T) == 0, "no JSON codec for this type");
  }
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (Record<T> || IsByteArray<T>::value) {
    return false;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, RawJson> || std::is_same_v<T, std::string> ||
                       IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    static_assert(sizeof(T) == 0, "no JSON codec for this type");
  }
}

// ---- whole texts --------------------------------------------------------------------------

template <class T>
std::string marshal(const T& v, int indent = -1) {
  return dump(encodeValue(v), indent);
}

// Decodes `text` over the current contents of `v`. A syntax error changes nothing; a member of
// the wrong type is reported after the rest has been read.
template <class T>
base::Error unmarshal(std::string_view text, T& v) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  DecodeState st;
  decodeValue(*parsed, v, st, "");
  return st.first;
}

// Like unmarshal, but reads only the first JSON value of `text` and ignores whatever follows it
// (a body read through a length limit). `badMember`, when given, receives the member of the
// first type problem.
base::Result<Json> parseFirst(std::string_view text);
template <class T>
base::Error unmarshalFirst(std::string_view text, T& v, std::string* badMember = nullptr) {
  auto parsed = parseFirst(text);
  if (!parsed) return parsed.error();
  DecodeState st;
  decodeValue(*parsed, v, st, "");
  if (badMember) *badMember = st.firstMember;
  return st.first;
}

template <class T>
base::Error fromJson(const Json& j, T& v) {
  DecodeState st;
  decodeValue(j, v, st, "");
  return st.first;
}

// A JSON object whose keys come out in ascending byte order, as dictionaries are written.
using JsonMap = std::map<std::string, Json>;
inline Json toJson(const JsonMap& m) { return encodeValue(m); }

}  // namespace wire
