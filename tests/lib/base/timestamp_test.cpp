#include "lib/base/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

struct Stamped {
  base::Timestamp At;
  static constexpr auto jsonFields() { return std::tuple{wire::field("at", &Stamped::At)}; }
};

// Runs `body` with the process's local zone set to `tz`, then puts the old one back.
template <class F>
void withZone(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  body();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Timestamp, WritesRfc3339WithFractionOnlyWhenNotZero) {
  auto midnight = time_point_cast<nanoseconds>(sys_days(2026y / June / 13));
  struct Case {
    base::Timestamp t;
    const char* want;
  } cases[] = {
      {base::Timestamp::utc(midnight), "2026-06-13T00:00:00Z"},
      {base::Timestamp::utc(midnight + 250ms), "2026-06-13T00:00:00.25Z"},
      {base::Timestamp::utc(midnight + 1ns), "2026-06-13T00:00:00.000000001Z"},
      {base::Timestamp(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.want);
    EXPECT_EQ(wire::marshal(Stamped{c.t}), std::string(R"({"at":")") + c.want + "\"}");
  }
}

TEST(Timestamp, LocalTimesCarryTheirOffset) {
  auto instant = time_point_cast<nanoseconds>(sys_days(2025y / May / 1)) + 6h + 30min;
  withZone("CST-8", [&] {
    auto t = base::Timestamp::local(instant);
    EXPECT_EQ(t.rfc3339(), "2025-05-01T14:30:00+08:00");
    EXPECT_EQ(t.format("%Y-%m-%d %H:%M"), "2025-05-01 14:30");
  });
  withZone("UTC0", [&] { EXPECT_EQ(base::Timestamp::local(instant).rfc3339(), "2025-05-01T06:30:00Z"); });
}

TEST(Timestamp, ReadsItsOwnFormBack) {
  auto instant = time_point_cast<nanoseconds>(sys_days(2026y / June / 13)) + 8h + 125ms;
  for (const char* text : {"2026-06-13T08:00:00.125Z", "2026-06-13T16:00:00.125+08:00"}) {
    Stamped s;
    ASSERT_FALSE(wire::unmarshal(std::string(R"({"at":")") + text + "\"}", s)) << text;
    EXPECT_EQ(s.At, base::Timestamp::utc(instant)) << text;
  }
  Stamped zero{base::Timestamp::now()};
  ASSERT_FALSE(wire::unmarshal(R"({"at":"0001-01-01T00:00:00Z"})", zero));
  EXPECT_TRUE(zero.At.isZero());
  for (const char* bad : {"2026-06-13", "2026-06-13T08:00:00", "2026-02-30T00:00:00Z", "x"}) {
    Stamped s;
    EXPECT_TRUE(wire::unmarshal(std::string(R"({"at":")") + bad + "\"}", s)) << bad;
  }
}

}  // namespace
