// The smart-routing rule lists on loopback, so that the client's daily update finds them here
// instead of on the internet: the snapshot the project is given (the same lists the client has
// built in), served as plain text at "/direct-list.txt" and "/CN-ip-cidr.txt".
#pragma once

#include <memory>
#include <string>

#include "tests/support/http_server.h"

namespace devstack {

class RuleListServer {
 public:
  // Reads and unpacks `rulesDir`/direct-list.txt.gz and CN-ip-cidr.txt.gz; throws
  // std::runtime_error naming the file when one is missing or unpacks to nothing.
  explicit RuleListServer(const std::string& rulesDir);
  std::string domainsURL() const { return server_->url() + "/direct-list.txt"; }
  std::string ipsURL() const { return server_->url() + "/CN-ip-cidr.txt"; }

 private:
  std::string domains_, ips_;
  std::unique_ptr<testsupport::HttpServer> server_;  // last: stops before the lists go away
};

}  // namespace devstack
