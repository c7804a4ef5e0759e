// The control API's guard, against the running client.
#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "tests/support/client_process.h"

#include <algorithm>
#include <chrono>
#include <optional>

using testsupport::ClientProcess;

namespace {

struct GuardCase {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;  // expected exact body, or "" to skip
};

// One client process serves every test here. It starts at the first call and lives until the test
// program exits, so a test that stopped it would fail the tests that run after it.
ClientProcess& client() {
  static ClientProcess c;
  return c;
}

}  // namespace

TEST(Guard, HostsOriginsFetchSitesAndMethods) {
  auto& c = client();
  std::string port = c.controlAddr().substr(c.controlAddr().rfind(':') + 1);
  std::string self = "http://127.0.0.1:" + port;
  // Read in pairs, the rows show how far each check reaches. A foreign Host is refused even for
  // "/", while a cross-site fetch is refused under /v1/status but not for "/". The name localhost
  // passes as Host, yet as Origin it gets 403. A known endpoint asked with GET gives 405, an
  // unknown one 404.
  std::vector<GuardCase> cases = {
      {"GET", "/v1/status", {{"Host", "127.0.0.1:" + port}}, 200, ""},
      {"GET", "/v1/status", {{"Host", "localhost:" + port}}, 200, ""},
      {"GET", "/v1/status", {{"Host", "LOCALHOST:" + port}}, 200, ""},
      {"GET", "/v1/status", {{"Host", "[::1]:" + port}}, 200, ""},
      {"GET", "/v1/status", {{"Host", "127.0.0.2:" + port}}, 403, "forbidden host\n"},
      {"GET", "/v1/status", {{"Host", "127.0.0.1"}}, 403, "forbidden host\n"},
      {"GET", "/", {{"Host", "evil.example:" + port}}, 403, "forbidden host\n"},
      {"POST", "/v1/quit-not", {{"Origin", "http://localhost:" + port}}, 403, "forbidden origin\n"},
      {"GET", "/v1/status", {{"Origin", self}}, 200, ""},
      {"GET", "/v1/status", {{"Sec-Fetch-Site", "cross-site"}}, 403, "forbidden\n"},
      {"GET", "/v1/status", {{"Sec-Fetch-Site", "same-site"}}, 403, "forbidden\n"},
      {"GET", "/v1/status", {{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"GET", "/v1/connect", {}, 405, "method not allowed\n"},
      {"GET", "/v1/socks5", {}, 405, "method not allowed\n"},
      // A path without an endpoint is the page's business, whatever the method.
      {"GET", "/v1/no_such_endpoint", {}, 404, "404 page not found\n"},
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"GET", "/index.html", {}, 200, ""},
      {"GET", "/favicon.ico", {}, 404, "404 page not found\n"},
      // What a picture of the page's own origin sends: it must not stop the client (last, so
      // that a client it did stop fails only this case).
      {"GET", "/v1/quit", {{"Sec-Fetch-Site", "same-origin"}}, 405, "method not allowed\n"},
  };
  for (const auto& k : cases) {
    auto res = c.request(k.method, k.path, "", k.headers);
    // Only the first header goes into the trace, so a row with two would need this line extended;
    // the empty check keeps headers[0] from being read when there is none.
    SCOPED_TRACE(k.method + " " + k.path + (k.headers.empty() ? "" : " " + k.headers[0].first + ": " + k.headers[0].second));
    EXPECT_EQ(res.status, k.status);
    if (!k.body.empty()) {
      EXPECT_EQ(res.body, k.body);
    }
    // Refusals by the guard are plain text with nosniff and no frame header. The 404 rows take the
    // other branch, because they got past the guard.
    if (res.status == 403 || res.status == 405) {
      EXPECT_EQ(res.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers["x-content-type-options"], "nosniff");
      // Uses count because operator[] would insert the missing name and could not tell an absent
      // header from an empty one.
      EXPECT_EQ(res.headers.count("x-frame-options"), 0u);
      if (res.status == 405) {
        EXPECT_EQ(res.headers["allow"], "POST");
      }
    } else {
      // Every reply that passed the whole guard carries both headers, error replies included.
      EXPECT_EQ(res.headers["x-frame-options"], "DENY");
      EXPECT_EQ(res.headers["x-content-type-options"], "nosniff");
    }
  }
  // A quit would stop the client 200 ms after answering.
  EXPECT_EQ(c.proc().wait(std::chrono::milliseconds(1000)), std::nullopt) << "the client stopped";
  // A live process is not enough: one more answered request shows that it still serves.
  EXPECT_EQ(c.get("/v1/status").status, 200);
}

TEST(Guard, PageAndStatus) {
  auto& c = client();
  auto page = c.get("/");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/v1/status"), std::string::npos);
  auto status = c.get("/v1/status");
  EXPECT_EQ(status.headers["content-type"], "application/json");
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(status.body.empty());
  EXPECT_EQ(status.body.back(), '\n');
  auto j = wire::Json::parse(status.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Checks for presence only: further keys in the reply do not fail the test, and a missing one is
  // named in the message.
  for (const char* k : {"allow_lan", "api_email", "api_route", "api_url", "bypass_china", "connected", "control_url",
                        "dns_upstream", "elevated", "is_mobile", "kicked", "mode", "rules", "socks5", "socks_addr",
                        "usage"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["control_url"], c.url());
}

TEST(Guard, OversizedHeadIsRefusedAndTheClientKeepsServing) {
  auto& c = client();
  // The value alone is 65534 bytes, 2 short of 64 KiB; with "X-A: " and the line end the header
  // line reaches 65541, so the head is over 65536 whatever else the request carries.
  auto refused = c.get("/", {{"X-A", std::string(65534, 'a')}});
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.body, "request header fields too large\n");
  // The refusal may cost only that one request: the same process must still run and answer the
  // next one.
  EXPECT_TRUE(c.proc().running());
  EXPECT_EQ(c.get("/v1/status").status, 200);
}
