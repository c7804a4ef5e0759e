// A wall-clock instant together with the zone it is shown in (UTC or the machine's local zone).
// Its JSON form is an RFC 3339 date-time with fractional seconds only when they are not zero and
// the zone offset, "Z" for an offset of zero: "2026-06-13T00:00:00Z",
// "2026-06-13T08:30:00.25+08:00". The default Timestamp is the zero time ("no time known"),
// written as "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/json.h"
#include "lib/base/result.h"

namespace base {

class Timestamp {
 public:
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

  Timestamp() = default;
  static Timestamp utc(Point p) { return Timestamp(p, false); }
  static Timestamp local(Point p) { return Timestamp(p, true); }
  static Timestamp now() { return local(Clock::now()); }

  bool isZero() const { return !set_; }
  Point point() const { return point_; }
  bool isLocal() const { return local_; }

  // RFC 3339 with fractional seconds when they are not zero.
  std::string rfc3339() const;
  // strftime(3) of the instant in its own zone, e.g. format("%Y-%m-%d %H:%M").
  std::string format(const char* pattern) const;

  // Reads the RFC 3339 form back; an offset other than zero gives a local Timestamp.
  static Result<Timestamp> parse(std::string_view text);

  // Same instant (the zone it is shown in does not matter); all zero times are equal.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.set_ == b.set_ && (!a.set_ || a.point_ == b.point_);
  }

 private:
  Timestamp(Point p, bool local) : point_(p), local_(local), set_(true) {}
  Point point_{};
  bool local_ = false;
  bool set_ = false;
};

}  // namespace base

// The JSON codec of Timestamp for the wire layer: a record member of this type is written in the
// RFC 3339 form above and read back from it.
namespace wire {
template <>
Json encodeValue<base::Timestamp>(const base::Timestamp& v);
template <>
void decodeValue<base::Timestamp>(const Json& j, base::Timestamp& v, DecodeState& st, std::string_view where);
template <>
bool isEmptyValue<base::Timestamp>(const base::Timestamp& v);
}  // namespace wire
