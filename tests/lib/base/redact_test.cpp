#include "lib/base/redact.h"

#include <gtest/gtest.h>

TEST(RedactedURL, ReplacesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:pass@host", "http://user:xxxxx@host"},
      {"http://user:pass@127.0.0.1:2078/v1/info?a=b#f", "http://user:xxxxx@127.0.0.1:2078/v1/info?a=b#f"},
      {"https://user:@host/", "https://user:xxxxx@host/"},  // an empty password is a password too
      {"http://:secret@host", "http://:xxxxx@host"},
      {"http://u:p@ss@host/x", "http://u:xxxxx@host/x"},  // the user information ends at the last '@'
      {"http://u:p%40ss@[::1]:80", "http://u:xxxxx@[::1]:80"},
      {"HTTP://u:p@h", "HTTP://u:xxxxx@h"},
      // No password: unchanged.
      {"http://user@host/x", "http://user@host/x"},
      {"http://127.0.0.1:2078", "http://127.0.0.1:2078"},
      {"http://host/path?next=http://a:b@c", "http://host/path?next=http://a:b@c"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      // Not a URL: unchanged.
      {"", ""},
      {"not a url", "not a url"},
      {"user:pass@host", "user:pass@host"},
      {"1http://u:p@h", "1http://u:p@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::redactedURL(c.in), c.want) << c.in;
}
