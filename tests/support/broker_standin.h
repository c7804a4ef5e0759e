// A stand-in for the relay network's broker: JSON-RPC over HTTP on loopback with the methods the
// client calls ("v1.register_user", "v1.authenticate", "v1.get_routes", "v1.get_nodes") and the
// reachability probe GET /v1/info. Tests shape its answers through the setters.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/protocol/records.h"
#include "tests/support/http_server.h"

namespace testsupport {

class BrokerStandin {
 public:
  explicit BrokerStandin(const std::string& listenAddr = "127.0.0.1:0");

  std::string url() const { return server_->url(); }
  uint16_t port() const { return server_->port(); }

  // Accounts known to the broker (registration adds to them).
  void addUser(uint64_t uid, const std::string& secret);
  // The grant returned by v1.get_routes and the list returned by v1.get_nodes.
  void setRoutes(protocol::RouteResponse routes);
  // The common grant: one exit reached through one bridge.
  void grantOneBridge(const std::string& exitHost, const std::string& bridgeName, const std::string& bridgeAddr) {
    protocol::RouteResponse grant;
    grant.Exit.Hostname = exitHost;
    grant.Bridges = {{bridgeName, bridgeAddr, ""}};
    setRoutes(std::move(grant));
  }
  void setNodes(std::vector<protocol::NodeDescriptor> nodes);
  // Lifetime of issued tokens (default one hour).
  void setTokenTTL(std::chrono::seconds ttl);
  // The next `times` calls of `method` answer {"error": text} instead.
  void failNext(const std::string& method, const std::string& errorText, int times = 1);
  // Every call of `method` answers this HTTP status and body (status 0 removes it).
  void setHTTPFailure(const std::string& method, int status, const std::string& body);

  int calls(const std::string& method) const;
  // The params of the last call of `method`, as received.
  std::string lastParams(const std::string& method) const;
  std::vector<uint64_t> lastIDs() const;

 private:
  HttpReply handle(const HttpRequest& req);

  mutable std::mutex mu_;
  std::map<uint64_t, std::string> users_;
  uint64_t nextUID_ = 1000;
  std::chrono::seconds tokenTTL_{3600};
  protocol::RouteResponse routes_;
  std::vector<protocol::NodeDescriptor> nodes_;
  std::map<std::string, std::pair<std::string, int>> failures_;
  std::map<std::string, std::pair<int, std::string>> httpFailures_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> lastParams_;
  std::vector<uint64_t> ids_;
  std::unique_ptr<HttpServer> server_;  // last: stops before the state goes away
};

}  // namespace testsupport
