// The client binary against an account service gone bad: replies nested too deep, node lists
// far too long, calls that never end, redirects. The client must stay up, stay small, and keep
// its own controls (status, disconnect, the page) answering.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "tests/core/control/e2e.h"
#include "tests/core/proxy/raw_socket.h"
#include "tests/support/account_standin.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/proc_stats.h"
#include "tests/support/sanitizer.h"

using namespace std::chrono_literals;
using testsupport::AccountStandin;

namespace {

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kPassword = "secret-1";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The API cache of a client that signed in at `svc`: a stored session for the next start.
std::string signedInCache(AccountStandin& svc) {
  testsupport::ClientOptions o;
  o.extraConfig = R"("api_url":")" + svc.apiURL() + "\"";
  testsupport::ClientProcess c(o);
  auto login = e2e::json(
      c.post("/v1/acct/login", std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + "\"}"));
  if (login["ok"] != true) throw std::runtime_error("sign-in failed: " + login.dump());
  return readFile(c.configDir() + "/cache.bin");
}

testsupport::ClientOptions withCache(const std::string& cache) {
  testsupport::ClientOptions o;
  o.files = {{"cache.bin", cache}};
  return o;
}

// A request with a limit of its own: the answer, or an error when none came within `limit`.
base::Result<httpc::Response> within(testsupport::ClientProcess& c, const std::string& method, const std::string& path,
                                     std::chrono::milliseconds limit) {
  httpc::ClientOptions o;
  o.proxyMode = httpc::ProxyMode::None;
  o.timeout = limit;
  httpc::Client http(o);
  httpc::Request req;
  req.method = method;
  req.url = c.url() + path;
  req.headers = {{"Host", c.controlAddr()}};
  return http.perform(req);
}

// Ends the client with SIGTERM and returns its exit status; a crash shows as 128 + signal.
int stopStatus(testsupport::ClientProcess& c) {
  if (!c.proc().running()) return c.proc().wait(1s).value_or(-1);
  c.proc().signal(SIGTERM);
  return c.proc().wait(15s).value_or(-1);
}

}  // namespace

// A stored session meets a reply nested 60,000 deep at start-up (the node list) and on the
// profile: the client answers with a bad backend response, keeps the session, and shuts down
// cleanly, start after start.
TEST(HostileServiceE2E, ANestedReplyCrashesNothingAcrossRestarts) {
  AccountStandin svc;
  svc.addUser(kEmail, kPassword);
  std::string cache = signedInCache(svc);
  ASSERT_FALSE(cache.empty());
  svc.setFault("node", testsupport::nestedDataReply(60000));
  svc.setFault("user/info", testsupport::nestedDataReply(60000));

  testsupport::ClientProcess c(withCache(cache));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start > 1) c.start();
    int nodeCalls = svc.calls("node");
    auto nodes = e2e::json(c.get("/v1/acct/nodes"));
    EXPECT_GT(svc.calls("node"), nodeCalls);  // (the start-up refresh may have asked too)
    auto me = e2e::json(c.get("/v1/acct/me"));
    for (const auto& r : {nodes, me}) {
      EXPECT_EQ(r["ok"], false) << r.dump();
      EXPECT_EQ(r["msg"].get<std::string>().rfind("无法连接账号服务: bad backend response: ", 0), 0u) << r.dump();
      EXPECT_NE(r["msg"].get<std::string>().find("json: nesting deeper than 512 levels"), std::string::npos);
    }
    EXPECT_EQ(e2e::json(c.get("/v1/status"))["api_email"], kEmail);
    EXPECT_EQ(stopStatus(c), 0) << c.proc().output();
  }
  // The session was kept: the reply was the service's fault, not a sign-out.
  svc.setFault("user/info", std::nullopt);
  c.start();
  auto me = e2e::json(c.get("/v1/acct/me"));
  EXPECT_EQ(me["ok"], true) << me.dump();
}

// 100,000 nodes in one reply, asked for twice at once: each answer is cut to the node limit, and
// the client's memory stays in the tens of megabytes (it grew by gigabytes).
TEST(HostileServiceE2E, AHundredThousandNodesCostLittle) {
  AccountStandin svc;
  svc.addUser(kEmail, kPassword);
  testsupport::ClientProcess c(withCache(signedInCache(svc)));
  svc.setFault("node", testsupport::manyNodesReply(100000));

  auto ask = [&] { return e2e::json(c.get("/v1/acct/nodes")); };
  auto first = std::async(std::launch::async, ask), second = std::async(std::launch::async, ask);
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    EXPECT_EQ(r["data"]["nodes"].size(), 5000u);
    EXPECT_EQ(r["data"]["countries"][0]["nodes"].size(), 5000u);
  }
  long rss = testsupport::rssKiB(c.proc().pid());
  EXPECT_GT(rss, 0);
  // Gigabytes before the bound; the sanitizer build keeps up to 256 MiB of freed memory besides.
  const long limitKiB = testsupport::kAddressSanitizer ? 1024 * 1024 : 256 * 1024;
  EXPECT_LT(rss, limitKiB) << "KiB resident after two 100,000-node replies";
  EXPECT_TRUE(c.proc().waitForOutput("GET node?platform=mac: 95000 list entries over 5000 dropped", 5s));
  EXPECT_EQ(stopStatus(c), 0);
}

// An account service that takes calls and never answers fills only the account lane: status,
// the page and disconnect answer at once; calls beyond the lane's room are refused at once; and
// once their callers hang up, the hanging calls end, so the lane serves again at once.
TEST(HostileServiceE2E, SilentAccountCallsLeaveTheLocalControlsAnswering) {
  AccountStandin svc;
  svc.addUser(kEmail, kPassword);
  testsupport::ClientProcess c(withCache(signedInCache(svc)));
  svc.setFault("user/info", testsupport::silentReply());
  int before = svc.calls("user/info");

  std::vector<proxytest::RawConn> hanging;
  std::string ask = "GET /v1/acct/me HTTP/1.1\r\nHost: " + c.controlAddr() + "\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    hanging.push_back(proxytest::RawConn::dial(c.controlAddr()));
    ASSERT_TRUE(hanging.back().send(ask));
  }
  // The lane runs 8 of them and queues 24; the other 8 are refused at once.
  std::this_thread::sleep_for(1s);
  int refused = 0;
  for (auto& h : hanging) {
    std::string got = h.recvExactly(1, 50ms);
    if (got.empty()) continue;
    got += h.recvExactly(4096, 100ms);  // the rest of a small reply, already sent
    EXPECT_NE(got.find("无法连接账号服务: too many account requests at once"), std::string::npos) << got;
    ++refused;
  }
  EXPECT_EQ(refused, 8);
  for (int i = 0; i < 50 && svc.calls("user/info") < before + 8; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.calls("user/info"), before + 8);

  auto status = within(c, "GET", "/v1/status", 5s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  auto page = within(c, "GET", "/", 5s);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  auto off = within(c, "POST", "/v1/disconnect", 5s);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->status, 200);

  hanging.clear();  // the callers hang up
  svc.setFault("user/info", std::nullopt);
  // Their calls end at once, and queued ones whose client is seen gone are dropped unrun: the
  // lane soon has room again (without that, it would stay full for the service's 20-second
  // limit).
  wire::Json me;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (me["ok"] != true && std::chrono::steady_clock::now() < until) {
    auto r = within(c, "GET", "/v1/acct/me", 5s);
    ASSERT_TRUE(r) << r.error().message();
    me = e2e::json(*r);
    if (me["ok"] != true) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(me["ok"], true) << me.dump();
  EXPECT_EQ(stopStatus(c), 0);
}

// A redirect, even one to the client's own control port, is not followed: it is a bad backend
// response, and the client runs on.
TEST(HostileServiceE2E, ARedirectIsNotFollowed) {
  AccountStandin svc;
  svc.addUser(kEmail, kPassword);
  testsupport::ClientProcess c(withCache(signedInCache(svc)));
  std::string quit = "http://" + c.controlAddr() + "/v1/quit";
  for (int status : {301, 302, 307, 308}) {
    svc.setFault("user/info", testsupport::redirectReply(quit, status));
    auto me = e2e::json(c.get("/v1/acct/me"));
    EXPECT_EQ(me["ok"], false) << me.dump();
    EXPECT_NE(me["msg"].get<std::string>().find("bad backend response: "), std::string::npos) << me.dump();
    EXPECT_NE(me["msg"].get<std::string>().find("not followed"), std::string::npos) << me.dump();
  }
  // Back to itself: asked once, not 28 times.
  int calls = svc.calls("user/info");
  svc.setFault("user/info", testsupport::redirectReply(svc.apiURL() + "/user/info"));
  EXPECT_EQ(e2e::json(c.get("/v1/acct/me"))["ok"], false);
  EXPECT_EQ(svc.calls("user/info"), calls + 1);
  ASSERT_TRUE(c.proc().running()) << c.proc().output();
  EXPECT_EQ(stopStatus(c), 0);
}
