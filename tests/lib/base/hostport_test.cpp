#include "lib/base/hostport.h"

#include <gtest/gtest.h>

TEST(SplitHostPort, HostsAndPorts) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:9909", "127.0.0.1", "9909"}, {"[::1]:9909", "::1", "9909"},
      {"[fe80::1%en0]:80", "fe80::1%en0", "80"}, {"localhost:http", "localhost", "http"},
      {":80", "", "80"},                         {"host:", "host", ""},
      {"[]:1", "", "1"},
  };
  for (const auto& c : cases) {
    auto hp = base::splitHostPort(c.addr);
    ASSERT_TRUE(hp.ok()) << c.addr << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
  }
}

TEST(SplitHostPort, Errors) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:9909", "address ::1:9909: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]9909:1", "address [::1]9909:1: missing port in address"},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address"},
      {"[::1:9909", "address [::1:9909: missing ']' in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
      {"[a[b]:1", "address [a[b]:1: unexpected '[' in address"},
      {"[ab]:1]", "address [ab]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = base::splitHostPort(c.addr);
    ASSERT_FALSE(hp.ok()) << c.addr;
    EXPECT_EQ(hp.error().message(), c.want);
  }
}
