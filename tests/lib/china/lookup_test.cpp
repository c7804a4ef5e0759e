// The package-level lookups, which read the rule set in use (start_test checks the built-in set
// answering before anything is installed).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/china/rule_set.h"

namespace china {
namespace {

std::array<uint8_t, 4> ip4(const char* text) {
  std::array<uint8_t, 4> b{};
  EXPECT_EQ(inet_pton(AF_INET, text, b.data()), 1) << text;
  return b;
}

std::array<uint8_t, 16> ip6(const char* text) {
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

TEST(IsLAN, AddressesAndNames) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},        {"172.31.0.1", true},      {"172.16.0.1", true},
      {"172.32.0.1", false},     {"192.168.1.1", true},     {"169.254.1.1", true},
      {"127.0.0.1", true},       {"127.9.9.9", true},       {"[::1]", true},
      {"::1", true},             {"fe80::1", true},         {"[fe80::1]", true},
      {"fc00::1", true},         {"fdff::1", true},         {"0.0.0.0", true},
      {"::", true},              {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false},
      {"printer", true},         {"printer.local.", true},  {"PRINTER.LOCAL", true},
      {"x.localhost", true},     {"localhost", true},       {"", true},
      {"100.64.0.1", false},     {"8.8.8.8", false},        {"2001:db8::1", false},
      {"localhost.example.com", false}, {"example.com", false}, {"local", true},
      {"notlocal.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLAN(c.host), c.want) << c.host;
}

TEST(Lookups, ReadTheInstalledSet) {
  auto set = parse("example.com\nfull:only.test\n", "1.2.3.0/24\n");
  set->info.Source = "downloaded";
  installRuleSet(std::move(set));
  EXPECT_EQ(CurrentInfo().Source, "downloaded");
  EXPECT_EQ(CurrentInfo().Domains, 2);
  EXPECT_FALSE(IsChineseDomain("www.baidu.com"));

  EXPECT_TRUE(IsChineseIP(ip4("1.2.3.4")));
  EXPECT_TRUE(IsChineseIP(ip6("::ffff:1.2.3.4")));
  EXPECT_FALSE(IsChineseIP(ip4("1.2.4.0")));
  EXPECT_FALSE(IsChineseIP(ip6("::1.2.3.4")));  // IPv4-compatible is not IPv4-mapped
  EXPECT_FALSE(IsChineseIP(std::array<uint8_t, 5>{1, 2, 3, 4, 5}));

  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"1.2.3.4", true},       {"[::ffff:1.2.3.4]", true}, {"::ffff:1.2.3.4", true},
      {"1.2.4.0", false},      {"[2001:db8::1]", false},   {"a.example.com", true},
      {"[a.example.com]", true}, {"only.test", true},      {"x.only.test", false},
      {"site.cn", true},       {"example.org", false},     {"1.2.3.4.example.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsChineseHost(c.host), c.want) << c.host;
}

TEST(Lookups, AThreadSeesAnInstallOnItsNextLookup) {
  std::atomic<int> phase{0};
  std::atomic<bool> sawOld{false}, sawNew{false};
  auto a = parse("a.test\n", "");
  installRuleSet(a);
  std::thread reader([&] {
    sawOld = IsChineseDomain("a.test") && !IsChineseDomain("b.test");  // caches set a
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    sawNew = IsChineseDomain("b.test") && !IsChineseDomain("a.test");
  });
  while (phase.load() != 1) std::this_thread::yield();
  installRuleSet(parse("b.test\n", ""));
  a.reset();  // the reader's view now holds the last reference to set a
  phase = 2;
  reader.join();
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

}  // namespace
}  // namespace china
