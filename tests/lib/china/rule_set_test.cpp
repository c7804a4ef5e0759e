// Reading the two list formats and matching against one rule set.
#include "lib/china/rule_set.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace china {
namespace {

uint32_t v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

TEST(EachLine, SplitsTrimsAndSkips) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"  a \t\n\n   \n# note\n  #x\nb#c\n", {"a", "b#c"}},
      {"\n\nlast", {"last"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.text), c.want) << c.text;
}

TEST(EachLine, OverLongLineEndsTheTextWithoutError) {
  std::string atLimit(kMaxLineBytes, 'x');
  EXPECT_EQ(lines("a\n" + atLimit + "\nb"), (std::vector<std::string>{"a", atLimit, "b"}));
  std::string tooLong(kMaxLineBytes + 1, 'x');
  EXPECT_EQ(lines("a\n" + tooLong + "\nb\n"), (std::vector<std::string>{"a"}));
  // The same for a whole list: what came before the long line is kept.
  auto set = parse("one.test\n" + tooLong + "\ntwo.test\n", "1.2.3.0/24\n" + tooLong + "\n5.6.7.0/24\n");
  EXPECT_TRUE(set->suffix.contains("one.test"));
  EXPECT_FALSE(set->suffix.contains("two.test"));
  EXPECT_EQ(set->ranges, (std::vector<ipRange>{{v4("1.2.3.0"), v4("1.2.3.255")}}));
}

TEST(DomainLines, EachFormLandsInItsList) {
  auto set = parse(
      "Example.COM @ads\n"
      "plain.test@cn\n"
      "tabbed.test\tattr\n"
      "full:Only.Example.org @ads\n"
      "domain:Sub.Test\n"
      "keyword:Tracker\n"
      "regexp:^R\\D+\\.cdn\\.test$\n"
      "regexp:(unclosed\n"
      "regexp:\n"
      "keyword:\n"
      "full:\n"
      "@attr-only\n"
      "after.bad.test\n",
      "");
  EXPECT_TRUE(set->suffix.contains("example.com"));
  EXPECT_TRUE(set->suffix.contains("plain.test"));
  EXPECT_TRUE(set->suffix.contains("tabbed.test"));
  EXPECT_TRUE(set->suffix.contains("sub.test"));
  EXPECT_TRUE(set->suffix.contains("after.bad.test"));  // read on after the broken expression
  EXPECT_EQ(set->suffix.size(), 5u);
  // A prefixed rule is not cut: blank and attribute stay part of the name.
  EXPECT_TRUE(set->full.contains("only.example.org @ads"));
  EXPECT_EQ(set->full.size(), 1u);
  EXPECT_EQ(set->keywords, std::vector<std::string>{"tracker"});
  // Lower-cased before compiling: \D became \d; the broken and the empty expressions are gone.
  ASSERT_EQ(set->regexps.size(), 1u);
  EXPECT_EQ(set->regexps[0]->pattern(), "^r\\d+\\.cdn\\.test$");
  EXPECT_EQ(set->info.Domains, 5 + 1 + 1 + 1);
}

TEST(DomainLines, CountsDistinctNamesButEveryPattern) {
  auto set = parse("a.test\nA.test\ndomain:a.test\nfull:b.test\nfull:B.TEST\nkeyword:k\nkeyword:k\n"
                   "regexp:x+\nregexp:x+\n",
                   "");
  EXPECT_EQ(set->suffix.size(), 1u);
  EXPECT_EQ(set->full.size(), 1u);
  EXPECT_EQ(set->info.Domains, 1 + 1 + 2 + 2);
  EXPECT_EQ(set->info.IPRanges, 0);
}

TEST(IPLines, OnlyIPv4BlocksAreRead) {
  struct Case {
    const char* line;
    bool read;
    const char* lo;
    const char* hi;
  } cases[] = {
      {"1.2.3.4/24", true, "1.2.3.0", "1.2.3.255"},
      {"1.2.3.4/32", true, "1.2.3.4", "1.2.3.4"},
      {"0.0.0.0/0", true, "0.0.0.0", "255.255.255.255"},
      {"9.9.9.9/0", true, "0.0.0.0", "255.255.255.255"},
      {"10.0.0.0/8", true, "10.0.0.0", "10.255.255.255"},
      {"1.2.3.4/08", true, "1.0.0.0", "1.255.255.255"},
      {"1.2.3.4", false, nullptr, nullptr},
      {"1.2.3.4/33", false, nullptr, nullptr},
      {"1.2.3.4/", false, nullptr, nullptr},
      {"1.2.3.4/x", false, nullptr, nullptr},
      {"1.2.3/24", false, nullptr, nullptr},
      {"1.2.3.256/24", false, nullptr, nullptr},
      {"01.2.3.4/24", false, nullptr, nullptr},
      {"1.2.3.4/24 trailing", false, nullptr, nullptr},
      {"2001:db8::/32", false, nullptr, nullptr},
      {"::ffff:1.2.3.0/120", false, nullptr, nullptr},
      {"example.com", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto set = parse("", c.line);
    if (!c.read) {
      EXPECT_TRUE(set->ranges.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(set->ranges, (std::vector<ipRange>{{v4(c.lo), v4(c.hi)}})) << c.line;
  }
}

TEST(IPLines, RangesAreSortedAndKeptAsGiven) {
  auto set = parse("", "5.0.0.0/8\n1.2.3.0/24\n1.0.0.0/8\n1.2.3.0/24\nnot-an-ip\n");
  EXPECT_EQ(set->ranges, (std::vector<ipRange>{{v4("1.0.0.0"), v4("1.255.255.255")},
                                               {v4("1.2.3.0"), v4("1.2.3.255")},
                                               {v4("1.2.3.0"), v4("1.2.3.255")},
                                               {v4("5.0.0.0"), v4("5.255.255.255")}}));
  EXPECT_EQ(set->info.IPRanges, 4);
}

TEST(MatchDomain, RulesOfEveryKind) {
  auto set = parse(
      "example.com\n"
      "full:only.example.org\n"
      "keyword:tracker\n"
      "regexp:^r\\d+\\.cdn\\.test$\n"
      "regexp:\\.edge-[a-z]+\\.net$\n",
      "");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"Shop.Example.com.", true},
      {"a.b.example.com", true},
      {"badexample.com", false},
      {"example.com.evil.test", false},
      {"com", false},
      {"only.example.org", true},
      {"ONLY.example.org.", true},
      {"a.only.example.org", false},
      {"example.org", false},
      {"my-tracker-host.test", true},
      {"r12.cdn.test", true},
      {"R12.CDN.TEST", true},
      {"x.r12.cdn.test", false},  // anchored expression
      {"r.cdn.test", false},
      {"a.b.edge-foo.net", true},
      {"edge-foo.net", false},
      {"foreign.test", false},
      {"Example.CN.", true},  // every name under .cn, whatever the lists hold
      {"cn", true},
      {"xcn", false},
      {".", false},
      {"", false},
      {"example.com..", false},  // only one trailing dot goes
  };
  for (const auto& c : cases) EXPECT_EQ(set->matchDomain(c.name), c.want) << c.name;

  auto empty = parse("", "");
  EXPECT_TRUE(empty->matchDomain("Example.CN."));
  EXPECT_TRUE(empty->matchDomain("cn"));
  EXPECT_FALSE(empty->matchDomain("."));
  EXPECT_FALSE(empty->matchDomain(""));
  EXPECT_FALSE(empty->matchDomain("example.com"));
}

TEST(MatchDomain, LongNamesAndOddLabels) {
  auto set = parse("example.com\nfull:.lead.test\n", "");
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "label" + std::to_string(i) + ".";
  EXPECT_TRUE(set->matchDomain(deep + "example.com"));  // longer than the stack buffer
  EXPECT_FALSE(set->matchDomain(deep + "example.net"));
  EXPECT_TRUE(set->matchDomain(".example.com"));
  EXPECT_TRUE(set->matchDomain("a..example.com"));
  EXPECT_TRUE(set->matchDomain(".lead.test"));
}

TEST(MatchDomain, ManyRulesStayFindable) {
  // Enough names to grow the table several times and to make tags collide.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "n" + std::to_string(i) + ".test\n";
  auto set = parse(text, "");
  EXPECT_EQ(set->suffix.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(set->matchDomain("www.n" + std::to_string(i) + ".test")) << i;
  for (int i = 20000; i < 21000; ++i) ASSERT_FALSE(set->matchDomain("n" + std::to_string(i) + ".test")) << i;
}

TEST(MatchIPv4, RangeEdgesAndOverlaps) {
  auto set = parse("", "1.2.3.0/24\n200.0.0.0/30\n255.255.255.255/32\n");
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"1.2.3.0", true},   {"1.2.3.4", true},     {"1.2.3.255", true},   {"1.2.4.0", false},
      {"1.2.2.255", false}, {"0.0.0.0", false},   {"200.0.0.3", true},   {"200.0.0.4", false},
      {"255.255.255.255", true}, {"255.255.255.254", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set->matchIPv4(v4(c.ip)), c.want) << c.ip;

  // An address inside a wide range is found even when a narrower range starts closer to it.
  auto nested = parse("", "1.0.0.0/8\n1.2.3.0/24\n");
  EXPECT_TRUE(nested->matchIPv4(v4("1.5.0.0")));
  EXPECT_TRUE(nested->matchIPv4(v4("1.2.3.9")));
  EXPECT_FALSE(nested->matchIPv4(v4("2.0.0.0")));

  EXPECT_FALSE(parse("", "")->matchIPv4(v4("1.2.3.4")));
}

}  // namespace
}  // namespace china
