// The web as the demo's traffic finds it. v2ray (behind the demo's nodes) and the relay exit send
// every connection to one loopback address each, whatever site it asked for, so one small server
// stands for the whole web behind that way out. It answers:
//   - the what-is-my-IP host (any path): {"ip": the exit's address, ...} as JSON;
//   - "/site/..." and "/download/...": the product's web site and download page of the demo, which
//     the page opens in the browser directly on loopback;
//   - anything else: a short text naming the host and path asked for and the way it came in.
// Runs on its own thread until destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/http_server.h"

namespace devstack {

struct DemoWebOptions {
  std::string wayIn;       // "the VMess node (v2ray)", "the relay network's exit"
  std::string exitIP;      // the address the what-is-my-IP answer reports (a documentation address)
  std::string ipInfoHost;  // the what-is-my-IP host the client asks ("ip.demo.example")
  std::string latest;      // the version the download page offers
};

class DemoWeb {
 public:
  explicit DemoWeb(DemoWebOptions opts);  // throws std::runtime_error when it cannot listen
  uint16_t port() const { return server_->port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url() const { return server_->url(); }

 private:
  testsupport::HttpReply answer(const testsupport::HttpRequest& req) const;

  DemoWebOptions opts_;
  std::unique_ptr<testsupport::HttpServer> server_;  // last: stops before the options go away
};

}  // namespace devstack
