// The endpoint race's outside peers for tests (tests/support/discovery_peers.py under Debian's
// Python, with botocore): a signed-function stand-in that checks every signature with botocore,
// a configuration-document server over HTTPS with a test CA, and botocore's signer itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

struct DiscoveryPeerOptions {
  std::string kind;    // "lambda" or "config"
  std::string answer;  // the body every request is answered with
  std::string tlsDir;  // HTTPS with a fresh test CA written to tlsDir/ca.pem; empty: plain HTTP
  std::map<std::string, std::string> env;  // LAMBDA_KEY_ID, LAMBDA_SECRET for "lambda"
};

class DiscoveryPeer {
 public:
  explicit DiscoveryPeer(DiscoveryPeerOptions opts);
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string url() const;
  std::string output() const { return proc_->output(); }

 private:
  DiscoveryPeerOptions opts_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
};

// The Authorization header botocore's SigV4 signer gives the invocation request POSTed to
// `url` with `body` at `amzDate` (YYYYMMDDTHHMMSSZ).
std::string botocoreAuthorization(const std::string& url, const std::string& body, const std::string& amzDate,
                                  const std::string& keyID, const std::string& secret);

}  // namespace testsupport
