/*
 * Starts the demo's services in dependency order, writes a client configuration that points at
 * them, and runs the client as a child process. The constructor brings up everything but the
 * client; startClient then launches it and polls its control port. clientRunning and stopClient
 * share clientStatus_, which keeps the exit status once it has been collected, so both can be
 * called again after the client has ended.
 */
#include "tools/devstack/stack.h"

#include <signal.h>

#include <stdexcept>

#include "lib/base/json.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace devstack {

namespace {

using namespace std::chrono_literals;

// The last `n` lines of a text.
std::string tail(const std::string& text, int n) {
  size_t at = text.size();
  while (n-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

}  // namespace

Stack::Stack(StackOptions opts) : opts_(std::move(opts)) {
  rules_ = std::make_unique<RuleListServer>(opts_.rulesDir);
  nodeWeb_ =
      std::make_unique<DemoWeb>(DemoWebOptions{"the VMess node (v2ray)", "203.0.113.10", kIPInfoHost, opts_.latest});
  relayWeb_ =
      std::make_unique<DemoWeb>(DemoWebOptions{"the relay network's exit", "198.51.100.20", kIPInfoHost, opts_.latest});

  if (!testsupport::v2rayAvailable()) throw std::runtime_error("v2ray is not installed (tools/setup.sh installs it)");
  testsupport::V2RayOptions vo;
  // v2ray is given the address it forwards to before it starts, so the web is built first; the
  // catalogue below in turn needs v2ray's port and uuid.
  vo.redirect = nodeWeb_->addr();
  vo.ownProcessGroup = true;  // stopped by this process, after the client
  v2ray_ = std::make_unique<testsupport::V2RayServer>(vo);

  account_ = std::make_unique<testsupport::AccountStandin>("127.0.0.1:0");
  accounts_ = seedCatalogue(
      *account_, CatalogueTargets{"127.0.0.1", v2ray_->aeadPort(), v2ray_->uuid(), nodeWeb_->url(), opts_.latest});
  account_->setAutoPay(opts_.payAfter);

  testsupport::BridgeStandin::Options bo;
  bo.redirect = relayWeb_->addr();
  bridge_ = std::make_unique<testsupport::BridgeStandin>(bo);
  if (!bridge_->ok()) throw std::runtime_error("the relay bridge did not start: " + bridge_->error());
  broker_ = std::make_unique<testsupport::BrokerStandin>("127.0.0.1:0");
  // The broker is told the bridge's address, so the bridge has to be up by now.
  broker_->grantOneBridge("exit-1.demo.example", "bridge-hk-1", bridge_->addr());

  // The client's own listeners: free a moment ago (the client retries a port taken meanwhile).
  addrs_ = {testsupport::freeLoopbackAddr(), testsupport::freeLoopbackAddr(), testsupport::freeLoopbackAddr(),
            testsupport::freeLoopbackAddr()};
  // "api_url" is where the client looks for the account service's configuration document
  // first; it keeps the address in its API cache beside this file.
  wire::Json cfg{{"broker_url", broker_->url()}, {"control_addr", addrs_.control}, {"socks_addr", addrs_.socks},
                 {"http_addr", addrs_.http},     {"socks5_addr", addrs_.socks5},   {"api_url", account_->apiURL()}};
  testsupport::writeFile(configPath(), cfg.dump(2));
}

// Also covers a startClient that gave up waiting, since client_ is already set then. The members
// are destroyed after this body, so the services are still there while the client shuts down.
Stack::~Stack() { stopClient(10s); }

void Stack::startClient(std::chrono::seconds limit) {
  testsupport::ProcessOptions po;
  po.logPath = clientLog();
  po.ownProcessGroup = true;  // Ctrl-C reaches the devstack, which stops the client first
  po.env = {
      // Only the address in the API cache (the account stand-in): the built-in host and the
      // cloud function of the endpoint race are not tried.
      {"DORVINET_API_RACER", "cache"},
      {"DORVINET_IPINFO_HOST", kIPInfoHost},
      {"DORVINET_RULES_DOMAIN_URLS", rules_->domainsURL()},
      {"DORVINET_RULES_IP_URLS", rules_->ipsURL()},
  };
  // Values inherited from the calling shell would otherwise reach the client alongside the
  // settings above.
  po.unsetEnv = {"DORVINET_API_URL",      "DORVINET_API_NO_CACHE", "DORVINET_API_PROXY",
                 "DORVINET_API_SKIP_TLS", "DORVINET_API_TIMEOUT",  "DORVINET_LAMBDA_ENDPOINT"};
  std::vector<std::string> argv = {opts_.clientProgram};
  argv.insert(argv.end(), opts_.clientArgs.begin(), opts_.clientArgs.end());
  argv.insert(argv.end(), {"-c", configPath()});
  client_ = std::make_unique<testsupport::Process>(argv, po);

  auto end = std::chrono::steady_clock::now() + limit;
  // Each round that finds the port closed first looks whether the client has ended, so an early
  // exit is reported with its status instead of using up `limit`. The deadline is checked between
  // polls and can be overrun by about one of them.
  while (!testsupport::waitForPort(portOf(addrs_.control), 250ms)) {
    if (!clientRunning())
      throw std::runtime_error("the client ended (status " + std::to_string(clientStatus_.value_or(-1)) +
                               "); the end of its log:\n" + tail(client_->output(), 20));
    if (std::chrono::steady_clock::now() >= end)
      throw std::runtime_error("the client's control API did not come up; the end of its log:\n" +
                               tail(client_->output(), 20));
  }
}

std::optional<int> Stack::stopClient(std::chrono::milliseconds grace) {
  if (!client_) return std::nullopt;
  if (clientRunning()) {
    client_->signal(SIGTERM);
    clientStatus_ = client_->wait(grace);
    // Still no status means that `grace` ran out with the client alive, so it is killed and given
    // up to 5 s more to be collected.
    if (!clientStatus_) {
      client_->signal(SIGKILL);
      clientStatus_ = client_->wait(5s);
    }
  }
  return clientStatus_;
}

bool Stack::clientRunning() {
  if (!client_) return false;
  if (client_->running()) return true;
  // Collected only once: a later call finds the stored status and does not wait again.
  if (!clientStatus_) clientStatus_ = client_->wait(0ms);
  return false;
}

bool Stack::v2rayRunning() { return v2ray_ && v2ray_->running(); }

std::vector<pid_t> Stack::ownedPids() const {
  // Fits the `owned` argument of reapEnded, which could otherwise take the client's exit status
  // before clientRunning or stopClient reads it.
  std::vector<pid_t> out;
  if (client_) out.push_back(client_->pid());
  if (v2ray_) out.push_back(v2ray_->pid());
  return out;
}

// Can be called before startClient; client_pid is then -1.
wire::Json Stack::describe() const {
  return wire::Json{
      {"folder", opts_.folder},
      {"config", configPath()},
      {"client_log", clientLog()},
      {"control_url", "http://" + addrs_.control},
      {"socks", addrs_.socks},
      {"http", addrs_.http},
      {"account", {{"email", accounts_.member.email}, {"password", accounts_.member.password}}},
      {"vip_account", {{"email", accounts_.vip.email}, {"password", accounts_.vip.password}}},
      {"account_service", account_->apiURL()},
      {"broker", broker_->url()},
      {"bridge", bridge_->addr()},
      {"vmess", v2ray_->aeadAddr()},
      {"web", nodeWeb_->url()},
      {"client_pid", client_ ? client_->pid() : -1},
      {"v2ray_pid", v2ray_->pid()},
  };
}

}  // namespace devstack
