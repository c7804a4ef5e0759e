#include "lib/base/timestamp.h"

#include <cstdio>
#include <ctime>

#include "lib/base/format.h"

namespace base {
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Splits the instant into whole seconds (rounded down) and the nanoseconds after them.
void split(Timestamp::Point p, std::time_t& secs, long& nanos) {
  auto s = std::chrono::floor<std::chrono::seconds>(p);
  secs = static_cast<std::time_t>(s.time_since_epoch().count());
  nanos = static_cast<long>((p - s).count());
}

bool brokenDown(const Timestamp& t, std::tm& tm, long& nanos) {
  std::time_t secs = 0;
  split(t.point(), secs, nanos);
  return t.isLocal() ? localtime_r(&secs, &tm) != nullptr : gmtime_r(&secs, &tm) != nullptr;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Timestamp::rfc3339() const {
  if (!set_) return std::string(kZeroText);
  std::tm tm{};
  long nanos = 0;
  if (!brokenDown(*this, tm, nanos)) return std::string(kZeroText);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long offset = local_ ? tm.tm_gmtoff : 0;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::string Timestamp::format(const char* pattern) const {
  std::tm tm{};
  long nanos = 0;
  if (!set_) {
    tm.tm_year = 1 - 1900;
    tm.tm_mday = 1;
  } else if (!brokenDown(*this, tm, nanos)) {
    return "";
  }
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Result<Timestamp> Timestamp::parse(std::string_view text) {
  auto bad = [&] { return errorf("parsing time %q: not an RFC 3339 date-time", text); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om))
      return bad();
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size() || hour > 23 || minute > 59 || second > 59) return bad();
  if (text == kZeroText) return Timestamp();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad();
  // Years the nanosecond clock can hold.
  if (year < 1678 || year > 2261) return errorf("parsing time %q: year out of range", text);
  auto point = time_point_cast<nanoseconds>(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) +
               nanoseconds(nanos) - seconds(offset);
  return offset == 0 ? utc(point) : local(point);
}

}  // namespace base

namespace wire {

template <>
Json encodeValue<base::Timestamp>(const base::Timestamp& v) {
  return Json(v.rfc3339());
}

template <>
void decodeValue<base::Timestamp>(const Json& j, base::Timestamp& v, DecodeState& st, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) return st.fail(kindName(j), where);
  auto t = base::Timestamp::parse(j.get_ref<const std::string&>());
  if (!t) {
    if (!st.first) st.first = t.error();
    return;
  }
  v = *t;
}

template <>
bool isEmptyValue<base::Timestamp>(const base::Timestamp& v) {
  return v.isZero();
}

}  // namespace wire
