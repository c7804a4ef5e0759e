// The page's world without a browser: what its test control promises, driven over HTTP as a
// scenario drives it, checked against the client's own control API.
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/json.h"
#include "lib/httpc/client.h"
#include "tests/page/page_world.h"

using namespace std::chrono_literals;

namespace {

class Control {
 public:
  explicit Control(std::string url) : url_(std::move(url)) {}
  wire::Json call(const std::string& method, const std::string& target) {
    httpc::Request r;
    r.method = method;
    r.url = url_ + target;
    auto res = http_.perform(r);
    if (!res) throw std::runtime_error(res.error().message());
    auto j = wire::Json::parse(res->body);
    if (res->status != 200) throw std::runtime_error(target + ": " + res->body);
    return j;
  }

 private:
  std::string url_;
  httpc::Client http_{options()};
  static httpc::ClientOptions options() {
    httpc::ClientOptions o;
    o.timeout = 60s;
    o.proxyMode = httpc::ProxyMode::None;
    return o;
  }
};

wire::Json json(const httpc::Response& r) { return wire::Json::parse(r.body); }

}  // namespace

TEST(PageWorld, TheControlChangesTheWorld) {
  pagetest::PageWorld w;
  Control ctl(w.controlURL());
  auto facts = ctl.call("GET", "/world");
  EXPECT_EQ(facts["latest"], pagetest::kLatestVersion);
  EXPECT_EQ(facts["nodes"]["markup"]["name"], R"(<img src=x onerror="window.__pwned=1">)");

  auto& c = w.client();
  auto login = json(c.post("/v1/acct/login", wire::Json{{"email", facts["email"]}, {"password", facts["password"]}}.dump()));
  ASSERT_EQ(login["ok"], true) << login.dump();
  auto nodes = json(c.get("/v1/acct/nodes"));
  ASSERT_EQ(nodes["ok"], true) << nodes.dump();
  ASSERT_EQ(nodes["data"]["countries"].size(), 3u);
  EXPECT_EQ(nodes["data"]["countries"][1]["nodes"][0]["load"], 100);

  // The load as the service reports it.
  ctl.call("POST", "/load?node=full&value=30");
  EXPECT_EQ(json(c.get("/v1/acct/nodes"))["data"]["countries"][1]["nodes"][0]["load"], 30);
  EXPECT_THROW(ctl.call("POST", "/load?node=nonesuch&value=30"), std::runtime_error);

  // Traffic both ways through the selected node, counted by the client.
  ASSERT_EQ(json(c.post("/v1/select_node", R"({"id":"api-1"})"))["ok"], true);
  ASSERT_EQ(json(c.post("/v1/connect"))["ok"], true) << w.clientOutput();
  int id = ctl.call("POST", "/traffic?down=300000&up=100000")["id"];
  wire::Json run;
  for (int i = 0; i < 300 && !(run = ctl.call("GET", "/traffic?id=" + std::to_string(id)))["done"]; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(run["exit"], 0) << run.dump() << w.clientOutput();
  EXPECT_EQ(run["received"], 300000);
  auto usage = json(c.get("/v1/status"))["usage"];
  EXPECT_GE(usage["down_bytes"].get<int64_t>(), 300000) << usage.dump();
  EXPECT_GE(usage["up_bytes"].get<int64_t>(), 100000) << usage.dump();

  // Stopped and started again: the same control port, the session kept.
  ctl.call("POST", "/client/stop");
  EXPECT_THROW(c.get("/v1/status"), std::runtime_error);
  ctl.call("POST", "/client/start");
  EXPECT_EQ(json(c.get("/v1/status"))["api_email"], w.email()) << w.clientOutput();

  // Signed in elsewhere: the client's session is refused from now on.
  ctl.call("POST", "/kick");
  EXPECT_EQ(w.account().tokenOf(w.email()), "");
}
