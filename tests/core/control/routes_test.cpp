// The route table and the guard in front of it, in-process: methods, the page and its
// validator and security policy, and the headers every reply that passed the guard carries.
#include <gtest/gtest.h>

#include "core/control/gui.h"
#include "core/control/page_policy.h"
#include "tests/core/control/harness.h"

using controltest::Harness;

TEST(Routes, StateChangingPathsAnswerPostOnly) {
  Harness h;
  // /v1/quit too: any page of the same origin (a picture in an article) could send a GET.
  for (const char* path :
       {"/v1/connect", "/v1/disconnect", "/v1/quit", "/v1/authenticate", "/v1/set_mode", "/v1/select_node",
        "/v1/rules/update", "/v1/elevate", "/v1/socks5", "/v1/acct/buy_balance", "/v1/acct/create_order",
        "/v1/acct/open_pay", "/v1/acct/bind_invite", "/v1/acct/checkin", "/v1/acct/ticket"}) {
    SCOPED_TRACE(path);
    auto r = h.get(path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "POST");
    EXPECT_EQ(r.body, "method not allowed\n");
  }
  // Endpoints that change nothing answer any method.
  for (const char* path : {"/v1/status", "/v1/nodes", "/v1/test_ip", "/v1/acct/combos", "/v1/acct/order_status",
                           "/v1/acct/withdraw_address", "/v1/acct/withdraw_apply", "/v1/acct/records",
                           "/v1/acct/tickets", "/v1/node_latency", "/v1/log", "/v1/proxies"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(h.call("PUT", path).status, 405);
  }
}

TEST(Routes, PageWithValidatorAndNotFound) {
  Harness h;
  auto page = h.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.staticBody, core::indexPage());
  std::string policy = core::pageSecurityPolicy(core::indexPage());
  EXPECT_EQ(page.header("Content-Security-Policy"), policy);
  // The page's scripts and style sheet were found (the browser scenarios show the hashes hold).
  EXPECT_NE(policy.find("; script-src 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("; style-src-elem 'sha256-"), std::string::npos) << policy;
  std::string etag = page.header("ETag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');

  auto again = h.call("GET", "/index.html", "", {{"if-none-match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("Content-Security-Policy"), policy);
  EXPECT_TRUE(again.staticBody.empty());
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(h.call("GET", "/", "", {{"if-none-match", "\"other\""}}).status, 200);

  for (const char* path : {"/favicon.ico", "/v1/no_such_endpoint"}) {
    auto missing = h.get(path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    // Also error replies of requests that passed the guard carry both headers.
    EXPECT_EQ(missing.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Routes, AllowedHostsUseAnOrdinaryHostPortSplit) {
  using Hosts = std::set<std::string>;
  EXPECT_EQ(core::allowedHosts(":9976"), (Hosts{":9976", "127.0.0.1:9976", "localhost:9976", "[::1]:9976"}));
  EXPECT_EQ(core::allowedHosts("[::1]:80"), (Hosts{"[::1]:80", "127.0.0.1:80", "localhost:80"}));
  EXPECT_EQ(core::allowedHosts("localhost"), (Hosts{"localhost"}));
}
