// The demo end to end, as a newcomer drives it: the devstack program starts every service and the
// client (headless); through the control API the test signs in with the printed account, picks a
// node, connects, and curl reaches the demo's web server through v2ray; then the relay network;
// an order pays itself; and an interrupt stops everything, with the system proxy put back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "lib/base/json.h"
#include "lib/httpc/client.h"
#include "tests/support/gsettings_standin.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// The control API, as the page calls it.
class Control {
 public:
  explicit Control(std::string url) : url_(std::move(url)), http_(options()) {}
  wire::Json get(const std::string& path) { return call("GET", path, ""); }
  wire::Json post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }

 private:
  static httpc::ClientOptions options() {
    httpc::ClientOptions o;
    o.timeout = 30s;
    o.proxyMode = httpc::ProxyMode::None;
    o.tryHTTP2 = false;
    return o;
  }
  wire::Json call(const std::string& method, const std::string& path, const std::string& body) {
    httpc::Request req;
    req.method = method;
    req.url = url_ + path;
    req.body = body;
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    auto res = http_.perform(req);
    if (!res) return wire::Json{{"request_failed", res.error().message()}};
    auto parsed = wire::parse(res->body);
    return parsed ? *parsed : wire::Json{{"not_json", res->body}};
  }
  std::string url_;
  httpc::Client http_;
};

// curl through the client's SOCKS5 port, the name resolved by the client.
std::string curlVia(const std::string& socks, const std::string& url) {
  testsupport::ProcessOptions o;
  o.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  testsupport::Process p({"curl", "-sS", "--max-time", "20", "--socks5-hostname", socks, url}, o);
  p.wait(30s);
  return p.output();
}

// The processes whose environment carries `marker` (the devstack gives it to everything it starts).
std::vector<std::string> processesWith(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = testsupport::readFile(e.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, marker) == 0) found.push_back(pid + " " + testsupport::readFile(e.path() / "comm"));
      at = end + 1;
    }
  }
  return found;
}

}  // namespace

TEST(Devstack, SignInConnectCarryTrafficAndStopLeavingNothing) {
  // The client's system-proxy changes land in the stand-in (a desktop without a proxy), and the
  // browser command does nothing.
  testsupport::GsettingsStandin desktop;
  desktop.set("org.gnome.system.proxy mode", "'none'");
  auto proxyMode = [&] {
    std::string mode = desktop.values()["org.gnome.system.proxy mode"];
    return mode.size() >= 2 && mode.front() == '\'' ? mode.substr(1, mode.size() - 2) : mode;
  };
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "bin");
  testsupport::writeFile(tmp.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod(tmp.file("bin/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  std::string run = tmp.file("run");

  testsupport::ProcessOptions po;
  po.env = {{"PATH", desktop.binDir() + ":" + tmp.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
  po.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  testsupport::Process devstack({testsupport::buildPath("devstack"), "-dir", run, "-pay-after", "1", "--", "-no-open"},
                                po);
  ASSERT_TRUE(devstack.waitForOutput("Ctrl-C stops everything", 60s)) << devstack.output();
  auto info = wire::Json::parse(testsupport::readFile(run + "/devstack.json"));
  std::string email = info["account"]["email"], password = info["account"]["password"];
  std::string control = info["control_url"], socks = info["socks"];
  std::string shown = devstack.output();  // what a newcomer reads
  EXPECT_NE(shown.find("Sign in        " + email + "   password " + password), std::string::npos) << shown;
  EXPECT_NE(shown.find("The page       " + control + "/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("curl --socks5-hostname " + socks + " http://demo.example/"), std::string::npos) << shown;
  auto clientLog = [&] { return testsupport::readFile(info["client_log"].get<std::string>()); };

  Control c(control);
  auto login = c.post("/v1/acct/login", wire::dump(wire::Json{{"email", email}, {"password", password}}));
  ASSERT_EQ(login["ok"], true) << login.dump();
  EXPECT_EQ(login["data"]["user"]["is_vip"], 0);
  auto nodes = c.get("/v1/acct/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump();
  std::string freeNode, lockedNode;
  for (const auto& n : nodes["data"]["nodes"]) {
    bool locked = n.contains("extra") && n["extra"].value("lock", "") == "vip";
    if (locked && lockedNode.empty()) lockedNode = n["id"];
    if (!locked && n.contains("uuid") && freeNode.empty()) freeNode = n["id"];
  }
  ASSERT_FALSE(freeNode.empty()) << nodes.dump();
  EXPECT_FALSE(lockedNode.empty()) << "no VIP-locked node to unlock: " << nodes.dump();

  // A node: select, connect, traffic by name through v2ray to the demo's web server; the system
  // proxy points at the client while connected.
  EXPECT_EQ(c.post("/v1/select_node", wire::dump(wire::Json{{"id", freeNode}}))["ok"], true);
  auto connect = c.post("/v1/connect");
  ASSERT_EQ(connect["ok"], true) << connect.dump() << clientLog();
  EXPECT_EQ(curlVia(socks, "http://demo.example/hello"),
            "Hello from the Dorvinet demo's web server.\n"
            "You asked for http://demo.example/hello and came in through the VMess node (v2ray).\n")
      << clientLog();
  EXPECT_EQ(c.get("/v1/test_ip")["ip"], "203.0.113.10");
  EXPECT_EQ(proxyMode(), "manual");
  EXPECT_EQ(desktop.values()["org.gnome.system.proxy.socks port"], socks.substr(socks.rfind(':') + 1));

  // The relay network: its broker, bridge and exit.
  EXPECT_EQ(c.post("/v1/disconnect")["ok"], true);
  EXPECT_EQ(c.post("/v1/select_node", R"({"id":""})")["ok"], true);
  ASSERT_EQ(c.post("/v1/connect")["ok"], true) << clientLog();
  std::string viaRelay;
  for (int i = 0; i < 50 && viaRelay.find("relay") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(200ms);  // the session may still be opening
    viaRelay = curlVia(socks, "http://demo.example/relay");
  }
  EXPECT_EQ(viaRelay,
            "Hello from the Dorvinet demo's web server.\n"
            "You asked for http://demo.example/relay and came in through the relay network's exit.\n")
      << clientLog();

  // A plan with the first-purchase discount, paid a moment later; the locked node opens; an
  // update is on offer.
  auto order = c.post("/v1/acct/create_order", R"({"combo_id":2,"method":"usdt"})");
  ASSERT_EQ(order["ok"], true) << order.dump();
  EXPECT_EQ(order["data"]["actual_amount"], "64.00");  // 80.00 less 20 %
  std::string orderNo = order["data"]["order_no"];
  std::string state;
  for (int i = 0; i < 50 && state != "paid"; ++i) {
    if (i) std::this_thread::sleep_for(200ms);
    state = c.get("/v1/acct/order_status?order_no=" + orderNo)["data"].value("status", "");
  }
  EXPECT_EQ(state, "paid");
  auto me = c.get("/v1/acct/me");
  EXPECT_EQ(me["data"]["user"]["is_vip"], 1) << me.dump();
  EXPECT_EQ(me["data"]["user"]["first_discount"], 0) << me.dump();
  c.get("/v1/acct/nodes");  // as the page reloads the list once the account changed
  EXPECT_EQ(c.post("/v1/select_node", wire::dump(wire::Json{{"id", lockedNode}}))["ok"], true);
  EXPECT_EQ(c.get("/v1/update/check")["data"]["has_update"], true);

  // Ctrl-C: everything stops, the system proxy is off again, no record of a change is left.
  std::string marker = "DV_DEVSTACK_RUN=" + run;
  std::string before;
  for (const auto& p : processesWith(marker)) before += p;
  for (const char* name : {"v2ray", "dorvinet"})
    EXPECT_NE(before.find(name), std::string::npos) << name << " not seen among " << before;
  devstack.signal(SIGINT);
  auto status = devstack.wait(40s);
  ASSERT_TRUE(status.has_value()) << devstack.output();
  EXPECT_EQ(*status, 0) << devstack.output();
  EXPECT_NE(devstack.output().find("nothing of it is left running"), std::string::npos) << devstack.output();
  EXPECT_EQ(processesWith(marker), std::vector<std::string>{});
  EXPECT_EQ(proxyMode(), "none");
  EXPECT_FALSE(std::filesystem::exists(run + "/network-restore.json"));
}
