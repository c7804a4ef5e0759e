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
