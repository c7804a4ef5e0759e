#include "lib/base/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  auto inner = base::Error::make("connection refused");
  EXPECT_EQ(base::strformat("a %s %d %t %v %x %q %%", "txt", -5, true, inner, 255, "q\"\n"),
            R"(a txt -5 true connection refused ff "q\"\n" %)");
  EXPECT_EQ(base::strformat("%v|%v", base::Error(), 1.25), "<nil>|1.25");
  EXPECT_EQ(base::strformat("%02d:%5d|%.1f", 7, 42, 2.25), "07:   42|2.2");
  EXPECT_EQ(base::strformat("%d %s"), "%!d(MISSING) %!s(MISSING)");
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
  auto cause = base::Error::make("mux: session closed");
  auto err = base::errorf("dial bridge: %w", cause);
  EXPECT_EQ(err.message(), "dial bridge: mux: session closed");
  EXPECT_TRUE(err.is(cause));
  EXPECT_FALSE(err.is(base::Error::make("mux: session closed")));  // identity, not text
  auto again = base::errorf("route: %v", err);
  EXPECT_FALSE(again.is(cause));  // %v formats without wrapping
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},       {150ms, "150ms"}, {1500ms, "1.5s"}, {20us, "20µs"},
               {3723s, "1h2m3s"}, {90s, "1m30s"},   {7ns, "7ns"},     {-2s, "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want);
}

TEST(Format, QuoteKeepsUtf8AndEscapesBytes) {
  EXPECT_EQ(base::quote("中\x01\xff"), "\"中\\x01\\xff\"");
}
