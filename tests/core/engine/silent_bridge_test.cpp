// A bridge that accepts TCP and never completes the obfuscated handshake.
#include <gtest/gtest.h>

#include "lib/net/tcp.h"
#include "tests/core/engine/fixture.h"
#include "tests/support/broker_standin.h"

using namespace std::chrono_literals;

TEST(RelayNetworkSilentBridge, FailsAfterTheHandshakeLimit) {
  enginetest::Engine e;
  // A listener that accepts (the kernel does it) and never reads or writes.
  auto silent = net::listenTcp(e.loop.executor(), "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  testsupport::BrokerStandin broker;
  broker.addUser(7, "s");
  protocol::RouteResponse grant;
  grant.Exit.Hostname = "x";
  grant.Bridges = {{"quiet", "127.0.0.1:" + std::to_string(silent->local_endpoint().port()), ""}};
  broker.setRoutes(grant);
  core::Config cfg;
  cfg.BrokerURL = broker.url();
  cfg.UID = 7;
  cfg.Secret = "s";
  e.ex->updateConfig(cfg);
  auto start = std::chrono::steady_clock::now();
  auto err = e.run(e.ex->establish());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("dial bridge: ", 0), 0u) << err.message();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
}
