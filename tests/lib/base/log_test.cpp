#include "lib/base/log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, OneLineWithLocalTimePrefix) {
  std::vector<std::string> lines;
  base::Logger log;
  log.setSink([&](std::string_view l) { lines.emplace_back(l); });
  log.printf("socks5 listening at %s", "127.0.0.1:9909");
  log.print("already ended\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} socks5 listening at 127\.0\.0\.1:9909\n)")))
      << lines[0];
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
}

// The lines kept for the page: the last ones, oldest first, whatever the sink; bounded in lines
// and bytes however the lines come.
TEST(Log, KeepsTheLastLinesWhateverTheSink) {
  base::Logger log;
  log.setSink([](std::string_view) {});
  for (int i = 0; i < 600; ++i) log.printf("line %d", i);
  auto kept = log.recent().lines();
  ASSERT_EQ(kept.size(), base::kRecentLogLines);
  EXPECT_EQ(kept.front().substr(20), "line 100");
  EXPECT_EQ(kept.back().substr(20), "line 599");  // the time prefix kept, the line break not
}

TEST(LogRing, BoundedInLinesAndBytes) {
  struct Case {
    const char* what;
    size_t maxLines, maxBytes, maxLineBytes;
    std::vector<std::string> added;
    std::vector<std::string> kept;
  } cases[] = {
      {"the oldest go first", 2, 100, 50, {"a", "b\n", "c"}, {"b", "c"}},
      {"bytes bound the lines kept", 10, 6, 6, {"aaa", "bbb", "cc"}, {"bbb", "cc"}},
      {"a long line is cut and marked", 10, 100, 8, {"abcdefghijk"}, {"abcde…"}},
      {"never inside a character", 10, 100, 9, {"一二三四"}, {"一二…"}},
      {"a line longer than all the bytes keeps what fits", 10, 4, 100, {"old", "abcdefgh"}, {"a…"}},
      {"nothing is kept with no room for lines", 0, 100, 50, {"a"}, {}},
  };
  for (const auto& c : cases) {
    base::LogRing ring(c.maxLines, c.maxBytes, c.maxLineBytes);
    for (const auto& line : c.added) ring.add(line);
    EXPECT_EQ(ring.lines(), c.kept) << c.what;
    size_t bytes = 0;
    for (const auto& l : c.kept) bytes += l.size();
    EXPECT_EQ(ring.bytes(), bytes) << c.what;
  }
}

// A flood of hostile lines: the ring holds no more than its bytes, however long each line is.
TEST(LogRing, AFloodOfHugeLinesStaysWithinTheBound) {
  base::LogRing ring(base::kRecentLogLines, base::kRecentLogBytes, base::kRecentLogLineBytes);
  std::string huge(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) ring.add(huge);
  EXPECT_LE(ring.bytes(), base::kRecentLogBytes);
  auto kept = ring.lines();
  ASSERT_FALSE(kept.empty());
  for (const auto& l : kept) EXPECT_LE(l.size(), base::kRecentLogLineBytes);
}
