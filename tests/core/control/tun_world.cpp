/*
 * Sets up the servers that TUN-mode tests reach beyond the gateway, and the client settings that
 * point at them. World's constructor makes the outside network first, because its servers are
 * started through that network's enter() prefix; the broker is told of the node and the bridge
 * last, once both have been started. A step that fails throws, the members built so far are
 * destroyed, and SetUp reports the exception's text as a test failure.
 */
#include "tests/core/control/tun_world.h"

#include <filesystem>
#include <stdexcept>

#include "tests/support/ports.h"

using namespace std::chrono_literals;

namespace tunworld {

namespace {

std::unique_ptr<testsupport::Process> startOutside(const testsupport::OutsideNetwork& out,
                                                   std::vector<std::string> argv) {
  std::vector<std::string> full = out.enter();
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<testsupport::Process>(full);
}

// Waits from the test's own namespace, so a server counts as up once it can be reached over the
// link, not merely when its process runs.
void waitUp(testsupport::Process& p, const std::string& ip, uint16_t port, const std::string& what) {
  if (!testsupport::waitForPort(ip, port, 15s)) throw std::runtime_error(what + " did not come up: " + p.output());
}

}  // namespace

World::World() {
  testsupport::OutsideNetwork::Options o;
  o.hostAddrs = {kWebForeign, kWebLan, kNodeIP, kBridgeIP, kDnsIP};
  o.insideAddr6 = kInsideIP6;
  o.gatewayAddr6 = kGatewayIP6;
  o.hostAddrs6 = {kWebForeign6};
  auto out = testsupport::OutsideNetwork::create(o);
  if (!out) throw std::runtime_error(out.error().message());
  outside_ = std::move(*out);

  web_ = startOutside(*outside_, {testsupport::buildPath("http-standin"), "--listen", "0.0.0.0:80"});
  waitUp(*web_, kWebForeign, 80, "web server");
  web6_ = startOutside(*outside_, {testsupport::buildPath("http-standin"), "--listen", "[" + kWebForeign6 + "]:80"});
  if (!web6_->waitForOutput("listening on port", 15s)) throw std::runtime_error("IPv6 web server: " + web6_->output());
  // dnsmasq with nothing but its own records, answering on UDP and TCP, logging every query; no
  // pid file, no system files read.
  std::string bigTxt = "--txt-record=" + kBigTxtName;
  // Twelve rounds give one argument, "--txt-record=big.test,ttt...,ttt...". A DNS character string
  // holds at most 255 bytes, so the text has to be split, and 250 fits.
  for (int i = 0; i < kBigTxtStrings; ++i) bigTxt += "," + kBigTxtString;  // no shell: no quotes
  dns_ = startOutside(*outside_,
                      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                       "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=" + kDnsIP, "--port=53",
                       "--address=/" + kProbeName + "/" + kWebForeign, "--address=/" + kDualName + "/" + kWebForeign,
                       "--address=/" + kDualName + "/" + kWebForeign6, bigTxt, "--log-queries", "--log-facility=-"});
  waitUp(*dns_, kDnsIP, 53, "dnsmasq");
  bridge_ = startOutside(*outside_, {testsupport::buildPath("bridge-standin"), "--listen", kBridgeAddr});
  waitUp(*bridge_, kBridgeIP, 7000, "bridge stand-in");
  testsupport::V2RayOptions vo;
  vo.logLevel = "info";  // its access lines show which targets the node dialed
  vo.listen = kNodeIP;
  vo.runAs = outside_->enter();
  v2ray_ = std::make_unique<testsupport::V2RayServer>(vo);

  // The user 7 and secret "s7" must match the uid and secret that clientOptions writes, or the
  // client could not sign in.
  broker_.addUser(7, "s7");
  broker_.setNodes({v2ray_->aeadNode("n1", "Outside node")});
  broker_.grantOneBridge("exit-7.example", "bridge-a", kBridgeAddr);
}

testsupport::ClientOptions World::clientOptions(std::string* etcChanges) {
  testsupport::ClientOptions o;
  o.brokerURL = broker_.url();
  o.extraConfig = R"("uid":7,"secret":"s7","dns_upstream":")" + kDnsIP + R"(:53")";
  // The counter gives client1, client2 and so on, so several clients of one World keep their /etc
  // changes apart.
  std::string scratch = scratch_.path().string() + "/client" + std::to_string(++clients_);
  std::filesystem::create_directories(scratch);
  o.runAs = testsupport::privateEtcPrefix(scratch);
  if (etcChanges) *etcChanges = scratch + "/etc-upper";
  return o;
}

void TunWorldTest::SetUpTestSuite() {
  // Suites derived from this fixture share the flag and the result: a later suite stays in the
  // namespace already entered, and a failed first try is reported by SetUp for each test.
  if (::geteuid() != 0 || tried_) return;
  tried_ = true;
  entered_ = testsupport::enterOwnNetworkNamespace();
}

void TunWorldTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a TUN device";
  ASSERT_FALSE(entered_) << entered_.message();
  try {
    world_ = std::make_unique<World>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace tunworld
