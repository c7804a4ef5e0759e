// The blocking HTTP client against the test HTTP server: ending a request through its token,
// bodies cut short or over the limit, redirects, and time limits.
#include "lib/httpc/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/http_server.h"

using namespace std::chrono_literals;
using base::Cancel;
using base::CancelPtr;
using httpc::FailKind;

namespace {

// The requests that have reached the server, for another thread to wait on.
class Arrivals {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Returns after `limit` at the latest, so that a request that failed before it was sent
  // cannot hang the test.
  void waitFor(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

CancelPtr newSwitch() { return Cancel::make(); }

}  // namespace

// A request waiting for a reply that is far off ends as soon as its switch fires, or a parent of
// it: with FailKind::Cancelled, not with its own time limit (which would be FailKind::Timeout).
TEST(HttpCancel, EndsARequestWaitingForItsReply) {
  Arrivals arrived;
  testsupport::HttpServer srv([&](const testsupport::HttpRequest&) {
    arrived.add();
    testsupport::HttpReply rep;
    rep.body = "too late";
    rep.delay = 60s;
    return rep;
  });
  httpc::Client client;
  struct Case {
    const char* name;
    // The request's switch, made from the two the test holds; the test fires `a`, or `b` when
    // `fireB` is set.
    CancelPtr (*make)(const CancelPtr& a, const CancelPtr& b);
    bool fireB;
  } cases[] = {
      {"its own switch", [](const CancelPtr& a, const CancelPtr&) { return a; }, false},
      {"a child, its parent fires", [](const CancelPtr& a, const CancelPtr&) { return Cancel::make(a); }, false},
      {"a child of two, the first fires", [](const CancelPtr& a, const CancelPtr& b) { return Cancel::childOf(a, b); },
       false},
      {"a child of two, the second fires", [](const CancelPtr& a, const CancelPtr& b) { return Cancel::childOf(a, b); },
       true},
      {"a child of an empty parent and another",
       [](const CancelPtr&, const CancelPtr& b) { return Cancel::childOf(nullptr, b); }, true},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelPtr a = newSwitch(), b = newSwitch();
    httpc::Request req;
    req.url = srv.url() + "/slow";
    req.timeout = 10s;
    req.cancel = c.make(a, b);
    const CancelPtr& fired = c.fireB ? b : a;
    const CancelPtr& other = c.fireB ? a : b;
    std::thread firer([&, n = ++sent] {
      arrived.waitFor(n, 20s);
      fired->cancel();
    });
    httpc::FailInfo info;
    auto res = client.perform(req, info);
    firer.join();
    ASSERT_FALSE(res.ok()) << res->body;
    EXPECT_EQ(info.kind, FailKind::Cancelled) << res.error().message();
    EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": operation was canceled");
    EXPECT_TRUE(res.error().is(base::errCanceled()));
    EXPECT_TRUE(req.cancel->cancelled());
    EXPECT_FALSE(other->cancelled());  // a child never fires its parents
  }
}

// A request whose switch has fired before it starts sends nothing.
TEST(HttpCancel, AFiredSwitchSendsNothing) {
  testsupport::HttpServer srv([](const testsupport::HttpRequest&) { return testsupport::textReply(200, "ok"); });
  httpc::Client client;
  auto firedSwitch = [] {
    auto s = newSwitch();
    s->cancel();
    return s;
  };
  struct Case {
    const char* name;
    CancelPtr cancel;
  } cases[] = {
      {"fired itself", firedSwitch()},
      {"made a child of a fired parent", Cancel::make(firedSwitch())},
      {"made a child of a fresh and a fired parent", Cancel::childOf(newSwitch(), firedSwitch())},
      {"made a child of a fired and a fresh parent", Cancel::childOf(firedSwitch(), newSwitch())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpc::Request req;
    req.url = srv.url() + "/x";
    req.cancel = c.cancel;
    FailKind kind{};
    auto res = client.perform(req, &kind);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(kind, FailKind::Cancelled);
  }
  EXPECT_EQ(srv.requestCount(), 0u);
  // The same client still works.
  auto res = client.get(srv.url() + "/x");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "ok");
}

// keepPartialBody: once the reply's head has arrived, a body cut short by the peer or by maxBody
// is returned as far as it came, marked truncated; without it both are failures, and a failure
// before the head stays one either way.
// A token's deadline limits the request like its own time limit: a timeout, by identity.
TEST(HttpCancel, ATokensDeadlineEndsTheRequestAsATimeout) {
  testsupport::HttpServer srv([](const testsupport::HttpRequest&) {
    testsupport::HttpReply rep;
    rep.delay = 60s;
    return rep;
  });
  httpc::Client client;
  httpc::Request req;
  req.url = srv.url() + "/slow";
  req.timeout = 30s;
  req.cancel = Cancel::withTimeout(200ms, newSwitch());
  httpc::FailInfo info;
  auto res = client.perform(req, info);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(info.kind, FailKind::Timeout) << res.error().message();
  EXPECT_TRUE(res.error().is(base::errTimeout())) << res.error().message();
  // One whose deadline has passed sends nothing.
  req.cancel = Cancel::withDeadline(Cancel::Clock::now() - 1s);
  auto late = client.perform(req, info);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(base::errTimeout())) << late.error().message();
  EXPECT_EQ(srv.requestCount(), 1u);
}

TEST(HttpClient, KeepPartialBodyReturnsWhatArrived) {
  const std::string body = "0123456789abcdefghij";
  testsupport::HttpServer srv([&](const testsupport::HttpRequest& r) {
    testsupport::HttpReply rep;
    rep.status = 203;
    rep.body = body;
    rep.truncate = r.path == "/cut";  // the full length announced, half of it sent, then closed
    rep.hangUp = r.path == "/gone";   // closed before any answer
    return rep;
  });
  httpc::Client client;
  struct Case {
    const char* path;
    bool keep;
    size_t maxBody;
    bool ok;
    std::string body;  // when ok
    bool truncated;    // when ok
    FailKind kind;     // when not
    int failStatus;    // when not: the status of a head that had arrived
  } cases[] = {
      {"/cut", true, 0, true, body.substr(0, 10), true, {}, 0},
      {"/cut", false, 0, false, "", false, FailKind::Transport, 203},
      {"/whole", true, 12, true, body.substr(0, 12), true, {}, 0},
      {"/whole", false, 12, false, "", false, FailKind::BodyTooLarge, 203},
      {"/whole", true, body.size(), true, body, false, {}, 0},
      {"/whole", true, 0, true, body, false, {}, 0},
      {"/gone", true, 0, false, "", false, FailKind::Transport, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.keep ? " keep" : "") + " maxBody=" + std::to_string(c.maxBody));
    httpc::Request req;
    req.url = srv.url() + c.path;
    req.keepPartialBody = c.keep;
    req.maxBody = c.maxBody;
    httpc::FailInfo info;
    auto res = client.perform(req, info);
    ASSERT_EQ(res.ok(), c.ok) << (res.ok() ? res->body : res.error().message());
    if (c.ok) {
      EXPECT_EQ(res->status, 203);
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->truncated, c.truncated);
    } else {
      EXPECT_EQ(info.kind, c.kind) << res.error().message();
      EXPECT_EQ(info.status, c.failStatus);
    }
  }
}

// maxRedirects = 0: a redirect is the answer, with its status and Location; by default it is
// followed.
TEST(HttpClient, RedirectsAreFollowedOnlyWhenAllowed) {
  testsupport::HttpServer srv([](const testsupport::HttpRequest& r) {
    if (r.path == "/to") return testsupport::textReply(200, "arrived");
    auto rep = testsupport::textReply(302, "moved");
    rep.headers = {{"Location", "/to"}};
    return rep;
  });
  httpc::ClientOptions stay;
  stay.maxRedirects = 0;
  struct Case {
    const char* name;
    httpc::ClientOptions opts;
    int status;
    const char* body;
    const char* lastPath;
    size_t requests;
  } cases[] = {
      {"maxRedirects 0", stay, 302, "moved", "/from", 1},
      {"the default", {}, 200, "arrived", "/to", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = srv.requestCount();
    httpc::Client client(c.opts);
    auto res = client.get(srv.url() + "/from");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->effectiveURL, srv.url() + c.lastPath);
    if (c.status == 302) EXPECT_EQ(res->headers["location"], "/to");
    EXPECT_EQ(srv.requestCount() - before, c.requests);
  }
}

TEST(HttpClient, TimeoutAndBodyLimit) {
  testsupport::HttpServer srv([](const testsupport::HttpRequest& r) {
    testsupport::HttpReply rep;
    rep.body = std::string(1000, 'x');
    if (r.path == "/slow") rep.delay = 2s;
    return rep;
  });
  httpc::ClientOptions o;
  o.timeout = 300ms;
  httpc::Client c(o);
  httpc::FailKind kind{};
  httpc::Request slow;
  slow.url = srv.url() + "/slow";
  auto r = c.perform(slow, &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, httpc::FailKind::Timeout);
  EXPECT_EQ(r.error().message().rfind("Get \"" + slow.url + "\": ", 0), 0u) << r.error().message();
  httpc::Request big;
  big.url = srv.url() + "/big";
  big.maxBody = 999;
  r = c.perform(big, &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, httpc::FailKind::BodyTooLarge);
}
