// The test HTTP server is used by many suites; check it against libcurl once.
#include "tests/support/http_server.h"

#include <gtest/gtest.h>

#include "lib/httpc/client.h"

TEST(TestHttpServer, AnswersAndTruncates) {
  testsupport::HttpServer srv([](const testsupport::HttpRequest& r) {
    testsupport::HttpReply rep;
    rep.body = r.method + " " + r.target + " " + r.body;
    // Only "/short" gets a cut reply, which the client must report as a failure rather than as a
    // shorter body.
    rep.truncate = r.path == "/short";
    return rep;
  });
  httpc::Client c;
  httpc::Request req;
  req.method = "POST";
  // The handler echoes the target, so the query string has to come back as well.
  req.url = srv.url() + "/x?y=1";
  req.body = "data";
  auto res = c.perform(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /x?y=1 data");
  auto shortRes = c.get(srv.url() + "/short");
  EXPECT_FALSE(shortRes.ok());
}

TEST(TestHttpServer, TakesUploadsLargerThanBeastsDefault) {
  // The handler answers with the size it received, so lost bytes would show in the reply.
  testsupport::HttpServer srv(
      [](const testsupport::HttpRequest& r) { return testsupport::textReply(200, std::to_string(r.body.size())); });
  httpc::Client c;
  httpc::Request req;
  req.method = "POST";
  req.url = srv.url() + "/upload";
  // 3 << 20 is 3,145,728 bytes, above Beast's default limit of 1 MiB for request bodies.
  req.body = std::string(3 << 20, 'u');
  auto res = c.perform(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, std::to_string(3 << 20));
}
