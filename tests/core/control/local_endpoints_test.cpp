// The endpoints that tell about the client itself: its last log lines and where its proxies
// listen, in the controller's route table.
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/net/tcp.h"
#include "tests/core/control/harness.h"
#include "tests/support/ports.h"

using controltest::Harness;

// Asks an in-process controller for its recent log lines and its proxy addresses, and compares the
// replies with what the same process has just logged or bound. The harness passes requests
// straight to the guarded route table, while the proxy listeners are real loopback sockets. Both
// tests rely on order: the messages must be the last ones logged, and an address is empty until
// its listener is served.
TEST(LogEndpoint, TheLastLinesOldestFirst) {
  Harness h;
  base::logf("log endpoint: first %d", 1);
  base::logf("log endpoint: second %s", "<&>");
  auto r = h.get("/v1/log");
  ASSERT_EQ(r.status, 200);
  auto lines = Harness::json(r)["lines"];
  ASSERT_TRUE(lines.is_array()) << r.body;
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LE(lines.size(), base::kRecentLogLines);
  // The first 20 characters stand before the message; substr throws if a line is shorter than
  // that.
  EXPECT_EQ(lines[lines.size() - 2].get<std::string>().substr(20), "log endpoint: first 1");
  EXPECT_EQ(lines.back().get<std::string>().substr(20), "log endpoint: second <&>");
  EXPECT_EQ(r.body.find("<&>"), std::string::npos) << "written as \\u003c\\u0026\\u003e";
}

TEST(ProxiesEndpoint, WhereTheProxiesListen) {
  Harness h;
  EXPECT_EQ(Harness::json(h.get("/v1/proxies")), wire::Json::parse(R"({"http":"","socks":"","socks5":""})"));

  auto socks = net::listenTcp(h.loop().executor(), "127.0.0.1:0");
  auto http = net::listenTcp(h.loop().executor(), "127.0.0.1:0");
  ASSERT_TRUE(socks && http);
  // Port 0 lets the system choose, so the real address is read here, before the listeners are
  // moved away below.
  std::string socksAddr = net::endpointText(socks->local_endpoint());
  std::string httpAddr = net::endpointText(http->local_endpoint());
  h.ctl().serveSocksOn(std::move(*socks));
  h.ctl().serveHTTPOn(std::move(*http));
  std::string extra = testsupport::freeLoopbackAddr();
  auto on = Harness::json(h.post("/v1/socks5", R"({"enabled":true,"addr":")" + extra + "\"}"));
  ASSERT_EQ(on["ok"], true) << on;
  EXPECT_EQ(Harness::json(h.get("/v1/proxies")),
            (wire::Json{{"http", httpAddr}, {"socks", socksAddr}, {"socks5", extra}}));

  // The extra listener off: only the main proxies are listed.
  ASSERT_EQ(Harness::json(h.post("/v1/socks5", R"({"enabled":false})"))["ok"], true);
  EXPECT_EQ(Harness::json(h.get("/v1/proxies"))["socks5"], "");
}
