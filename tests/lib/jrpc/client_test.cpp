#include "lib/jrpc/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/broker_standin.h"
#include "tests/support/ports.h"

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::jsonReply;
using testsupport::textReply;

TEST(Jrpc, SendsEmptyParamsAndCountsIds) {
  std::vector<std::string> bodies;
  HttpServer srv([&](const HttpRequest& r) {
    bodies.push_back(r.body);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    return jsonReply(R"({"result":{"uid":5,"secret":"s"},"id":77})");
  });
  jrpc::Client c(srv.url());
  protocol::RegisterResult res;
  ASSERT_FALSE(c.Call<wire::Json>("v1.register_user", nullptr, &res));
  EXPECT_EQ(res.UID, 5u);
  ASSERT_FALSE(c.Call("v1.ping"));  // an id that differs from the request's is still accepted
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"method":"v1.register_user","params":{},"id":1})");
  EXPECT_EQ(bodies[1], R"({"method":"v1.ping","params":{},"id":2})");
}

TEST(Jrpc, ErrorTexts) {
  struct Case {
    HttpReply reply;
    bool wantResult;
    std::string want;  // exact message, or prefix when it ends with '*'
  } cases[] = {
      {textReply(503, "busy"), true, "jrpc: v1.get_routes: http 503: busy"},
      {jsonReply(R"({"error":"bad token"})"), true, "bad token"},
      {jsonReply(R"({"error":null,"id":1})"), true, "json: *"},
      {jsonReply("not json"), true, "jrpc: v1.get_routes: bad response: json: *"},
      {jsonReply(R"({"result":{"exit":"wrong type"}})"), true, "json: cannot unmarshal string*"},
      // Not followed: the broker answers where it is asked.
      {HttpReply{.status = 302, .body = "moved", .headers = {{"Location", "http://127.0.0.1:9/"}}}, true, "jrpc: v1.get_routes: http 302: moved"},
      // A long refusal is shown cut short; a reply past the limit is refused, not read whole.
      {textReply(500, std::string(5000, 'x')), true, "jrpc: v1.get_routes: http 500: " + std::string(256, 'x') + "…"},
      {jsonReply(R"({"result":")" + std::string(9 << 20, 'n') + R"("})"), true, "jrpc: v1.get_routes: *too large*"},
  };
  for (auto& c : cases) {
    HttpServer srv([&](const HttpRequest&) { return c.reply; });
    jrpc::Client client(srv.url());
    protocol::RouteResponse out;
    auto err = client.Call<protocol::GetRoutesRequest>("v1.get_routes", nullptr, c.wantResult ? &out : nullptr);
    ASSERT_TRUE(err) << c.want;
    auto middle = c.want.find("*");
    if (middle != std::string::npos && middle + 1 < c.want.size())  // "prefix*part*": both present
      EXPECT_TRUE(err.message().rfind(c.want.substr(0, middle), 0) == 0 &&
                  err.message().find(c.want.substr(middle + 1, c.want.size() - middle - 2)) != std::string::npos)
          << err.message().substr(0, 300);
    else if (c.want.back() == '*')
      EXPECT_EQ(err.message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << err.message();
    else
      EXPECT_EQ(err.message(), c.want);
  }
}

TEST(Jrpc, TransportFailureNamesTheMethodAndKeepsTheCause) {
  jrpc::Client c("http://127.0.0.1:" + std::to_string(testsupport::freePort()));
  auto err = c.Call("v1.authenticate");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("jrpc: v1.authenticate: Post \"http://127.0.0.1:", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());
  // A URL that cannot be used at all is returned as it is, without the prefix.
  jrpc::Client bad("not a url");
  auto badErr = bad.Call("v1.authenticate");
  ASSERT_TRUE(badErr);
  EXPECT_NE(badErr.message().rfind("jrpc:", 0), 0u) << badErr.message();
}

TEST(Jrpc, AgainstTheBrokerStandin) {
  testsupport::BrokerStandin broker;
  protocol::RegisterResult reg;
  ASSERT_FALSE(jrpc::Client(broker.url()).Call<wire::Json>("v1.register_user", nullptr, &reg));
  protocol::AuthRequest auth{reg.UID, reg.Secret};
  protocol::AuthResponse token;
  ASSERT_FALSE(jrpc::Client(broker.url()).Call("v1.authenticate", &auth, &token));
  EXPECT_EQ(token.Token.UID, reg.UID);
  protocol::GetRoutesRequest gr{token.Token};
  protocol::RouteResponse routes;
  ASSERT_FALSE(jrpc::Client(broker.url()).Call("v1.get_routes", &gr, &routes));
  EXPECT_EQ(routes.Exit.Hostname, "exit-1.example");
  gr.Token.Sig[0] = 1;
  auto err = jrpc::Client(broker.url()).Call("v1.get_routes", &gr, &routes);
  EXPECT_EQ(err.message(), "bad token");
}

TEST(Jrpc, ErrorTextsShowNoPassword) {
  // Nothing listens: the transport error names the URL.
  std::string port = std::to_string(testsupport::freePort());
  jrpc::Client c("http://ops:hunter2@127.0.0.1:" + port + "/rpc");
  auto err = c.Call("v1.authenticate");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("jrpc: v1.authenticate: Post \"http://ops:xxxxx@127.0.0.1:" + port + "/rpc\": ", 0), 0u)
      << err.message();
  EXPECT_EQ(err.message().find("hunter2"), std::string::npos);
}

TEST(Jrpc, TheRequestStillCarriesTheRealCredentials) {
  std::string auth;
  HttpServer srv([&](const HttpRequest& r) {
    auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
    return jsonReply(R"({"result":{},"id":1})");
  });
  std::string url = srv.url();
  url.insert(url.find("//") + 2, "ops:hunter2@");
  ASSERT_FALSE(jrpc::Client(url).Call("v1.ping"));
  EXPECT_EQ(auth, "Basic b3BzOmh1bnRlcjI=");  // base64 of "ops:hunter2"
}

TEST(Jrpc, ACancelledCallEndsEarly) {
  HttpServer srv([](const HttpRequest&) {
    auto reply = jsonReply(R"({"result":{},"id":1})");
    reply.delay = std::chrono::seconds(60);
    return reply;
  });
  jrpc::Client c(srv.url());
  auto cancel = base::Cancel::make();
  c.cancelWith(cancel);
  std::thread canceller([&] {
    while (srv.requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->cancel();
  });
  auto err = c.Call("v1.register_user");  // a minute unless the cancel ends it
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "jrpc: v1.register_user: Post \"" + srv.url() + "\": operation was canceled");
  EXPECT_TRUE(err.is(base::errCanceled()));
}
