/*
 * Unpacks two gzip lists into memory once and serves them from there over HTTP; any path but the
 * two known ones gets a 404.
 */
#include "tools/devstack/rule_lists.h"

#include <stdexcept>

#include "lib/china/gunzip.h"
#include "tests/support/tempdir.h"

namespace devstack {

namespace {

std::string unpacked(const std::string& path) {
  std::string gz = testsupport::readFile(path);  // empty when missing
  std::string text = china::gunzip({reinterpret_cast<const uint8_t*>(gz.data()), gz.size()});
  if (text.empty()) throw std::runtime_error("rule list " + path + " is missing or unreadable");
  return text;
}

}  // namespace

// The lists are filled before the server starts, because members are initialised in declaration
// order. The handler reads them through `this`, so the object must keep its address while the
// server runs.
RuleListServer::RuleListServer(const std::string& rulesDir)
    : domains_(unpacked(rulesDir + "/direct-list.txt.gz")),
      ips_(unpacked(rulesDir + "/CN-ip-cidr.txt.gz")),
      server_(std::make_unique<testsupport::HttpServer>(
          [this](const testsupport::HttpRequest& r) {
            if (r.path == "/direct-list.txt") return testsupport::textReply(200, domains_);
            if (r.path == "/CN-ip-cidr.txt") return testsupport::textReply(200, ips_);
            return testsupport::textReply(404, "not found");
          },
          "127.0.0.1:0")) {}

}  // namespace devstack
