#include "lib/base/hostport.h"

#include <gtest/gtest.h>

TEST(HostPort, OrdinarySplit) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
  };
  for (auto c : {Case{"127.0.0.1:9976", "127.0.0.1", "9976"}, Case{"[::1]:80", "::1", "80"}, Case{":9976", "", "9976"},
                 Case{"example.com:", "example.com", ""}, Case{"h:x", "h", "x"}, Case{"[fe80::1%lo]:1", "fe80::1%lo", "1"}}) {
    SCOPED_TRACE(c.addr);
    auto hp = base::splitHostPort(c.addr);
    ASSERT_TRUE(hp.ok()) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  struct Bad {
    const char* addr;
    const char* why;
  };
  for (auto b : {Bad{"localhost", "missing port in address"}, Bad{"::1:80", "too many colons in address"},
                 Bad{"[::1]", "missing port in address"}, Bad{"[::1:80", "missing ']' in address"},
                 Bad{"[::1]x:80", "missing port in address"}, Bad{"a]:80", "unexpected ']' in address"},
                 Bad{"a[:80", "unexpected '[' in address"}}) {
    SCOPED_TRACE(b.addr);
    auto hp = base::splitHostPort(b.addr);
    ASSERT_FALSE(hp.ok());
    EXPECT_EQ(hp.error().message(), std::string("address ") + b.addr + ": " + b.why);
  }
}
