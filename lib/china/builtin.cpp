// The built-in rule set: two gzip-compressed lists linked into the program at build time
// (cmake/embed.cmake), decompressed and parsed on first demand.
#include <atomic>
#include <chrono>

#include "china_build_settings.h"
#include "lib/china/gunzip.h"
#include "lib/china/rule_set.h"

extern "C" const unsigned char china_builtin_domains_gz[];
extern "C" const unsigned char china_builtin_domains_gz_end[];
extern "C" const unsigned char china_builtin_ips_gz[];
extern "C" const unsigned char china_builtin_ips_gz_end[];

namespace china {
namespace {

// The end symbol marks the byte after the data, so the distance between the two is the length; the
// span only views the linked-in bytes.
std::span<const uint8_t> embedded(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<size_t>(end - begin)};
}

// "YYYY-MM-DDTHH:MM:SSZ" read at compile time, so a malformed setting stops the build.
struct BuildDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = false;
};

// Reads len decimal digits starting at from. It only ever clears ok, so one flag gathers the
// outcome of several calls; the caller makes sure that the range lies inside the string.
constexpr int number(const char* s, int from, int len, bool& ok) {
  int v = 0;
  for (int i = from; i < from + len; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

constexpr BuildDate readBuildDate(const char* s) {
  BuildDate d;
  int len = 0;
  while (s[len] != 0) ++len;
  // The length is tested first, so the fixed positions read here and below all lie inside the
  // string. An early return leaves d.ok false.
  if (len != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return d;
  bool ok = true;
  d.year = number(s, 0, 4, ok);
  d.month = number(s, 5, 2, ok);
  d.day = number(s, 8, 2, ok);
  d.hour = number(s, 11, 2, ok);
  d.minute = number(s, 14, 2, ok);
  d.second = number(s, 17, 2, ok);
  using namespace std::chrono;
  // The calendar test refuses days that do not exist, such as 2026-02-30; a leap second written as
  // 60 fails too.
  d.ok = ok && year_month_day(year(d.year), month(d.month), day(d.day)).ok() && d.hour < 24 && d.minute < 60 &&
         d.second < 60;
  return d;
}

constexpr BuildDate kBuiltinDate = readBuildDate(DV_CHINA_BUILTIN_DATE);
static_assert(kBuiltinDate.ok, "DV_CHINA_BUILTIN_DATE must read YYYY-MM-DDTHH:MM:SSZ");

}  // namespace

base::Timestamp builtinDate() {
  using namespace std::chrono;
  const auto& d = kBuiltinDate;
  // The variable day hides the chrono type of that name from here on, hence the full
  // qualification.
  auto day = sys_days(year_month_day(year(d.year), month(d.month), std::chrono::day(d.day)));
  return base::Timestamp::utc(time_point_cast<nanoseconds>(day) + hours(d.hour) + minutes(d.minute) +
                              seconds(d.second));
}

std::shared_ptr<ruleSet> buildBuiltin() {
  std::string domains = gunzip(embedded(china_builtin_domains_gz, china_builtin_domains_gz_end));
  std::string ips = gunzip(embedded(china_builtin_ips_gz, china_builtin_ips_gz_end));
  auto set = parse(std::move(domains), ips);
  set->info.Source = "builtin";
  set->info.UpdatedAt = builtinDate();
  return set;
}

namespace {
std::atomic<bool> builtinReady{false};
}  // namespace

// The static is built once, by the first caller, while others arriving meanwhile wait. The flag is
// raised only after the build, so builtinBuilt() can be asked without starting that work.
const std::shared_ptr<const ruleSet>& getBuiltin() {
  static const std::shared_ptr<const ruleSet> builtin = [] {
    auto set = buildBuiltin();
    builtinReady.store(true, std::memory_order_release);
    return set;
  }();
  return builtin;
}

bool builtinBuilt() { return builtinReady.load(std::memory_order_acquire); }

}  // namespace china
