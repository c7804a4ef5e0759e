// The demo's services and the client pointed at them. Every service listens on loopback on a
// port chosen free at start:
//   - the account service's stand-in (accounts, plans, orders, articles, tickets, the countries
//     and their nodes, dynamic credentials, presence, and the configuration document the client
//     finds it by), filled by the catalogue;
//   - v2ray, Debian's VMess server, behind every node; it sends every connection to the node's
//     side of the demo web;
//   - the relay network: its broker and one bridge with its exit, which sends every connection
//     to the relay's side of the demo web;
//   - the rule lists for the client's daily update.
// The client runs as a child in a process group of its own, with a configuration (written into
// the run folder) and an environment that keep all its traffic on this machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/account_standin.h"
#include "tests/support/bridge_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/process.h"
#include "tests/support/v2ray_server.h"
#include "tools/devstack/catalogue.h"
#include "tools/devstack/demo_web.h"
#include "tools/devstack/rule_lists.h"

namespace devstack {

struct StackOptions {
  std::string folder;         // the run folder: the client's configuration and log go here
  std::string clientProgram;  // the client binary
  std::vector<std::string> clientArgs;
  std::string rulesDir;
  std::string latest;  // the version the configuration document announces
  // Pending orders count as paid this long after they were made; nullopt: only when paid on the
  // payment page or from the console.
  std::optional<std::chrono::milliseconds> payAfter;
};

// The client's listeners.
struct ClientAddresses {
  std::string control, socks, http, socks5;
};

// The what-is-my-IP host the client is given; the demo web answers it.
inline constexpr const char* kIPInfoHost = "ip.demo.example";

class Stack {
 public:
  // Starts every service and writes the client's configuration; throws std::runtime_error
  // saying what did not start.
  explicit Stack(StackOptions opts);
  // Stops the client as stopClient does, then v2ray, then the services.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Starts the client and waits until its control API accepts connections; throws
  // std::runtime_error with the end of its log when it ends first or is not up within `limit`.
  void startClient(std::chrono::seconds limit);
  // SIGTERM (the client's clean shut-down puts the system proxy back), SIGKILL after `grace`.
  // Returns its exit status; nullopt when it never started.
  std::optional<int> stopClient(std::chrono::milliseconds grace);
  // False once the process has ended (and reaps it).
  bool clientRunning();
  bool v2rayRunning();
  std::vector<pid_t> ownedPids() const;

  const ClientAddresses& client() const { return addrs_; }
  std::string configPath() const { return opts_.folder + "/dorvinet-client.json"; }
  std::string clientLog() const { return opts_.folder + "/client.log"; }
  const DemoAccounts& accounts() const { return accounts_; }
  testsupport::AccountStandin& accountService() { return *account_; }
  // Every address of the run and the accounts, as devstack.json holds them.
  wire::Json describe() const;

 private:
  StackOptions opts_;
  std::unique_ptr<RuleListServer> rules_;
  std::unique_ptr<DemoWeb> nodeWeb_, relayWeb_;
  std::unique_ptr<testsupport::V2RayServer> v2ray_;
  std::unique_ptr<testsupport::AccountStandin> account_;
  DemoAccounts accounts_;
  std::unique_ptr<testsupport::BridgeStandin> bridge_;
  std::unique_ptr<testsupport::BrokerStandin> broker_;
  ClientAddresses addrs_;
  std::unique_ptr<testsupport::Process> client_;
  std::optional<int> clientStatus_;
};

}  // namespace devstack
