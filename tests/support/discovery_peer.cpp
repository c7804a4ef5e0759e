/*
 * Runs a Python script as a child process, either as a server for a test to talk to or once as a
 * signer. The server's constructor waits for the child to print "ready PORT" and takes the port
 * from there, which url() then uses. The signer gets its input as one JSON argument, and its
 * printed text, without the line end, is the result.
 */
#include "tests/support/discovery_peer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace testsupport {

namespace {

// Debian's own interpreter, where python3-botocore is installed (not whatever python3 is first
// on PATH).
constexpr const char* kPython = "/usr/bin/python3";

std::string script() { return sourcePath("tests/support/discovery_peers.py"); }

}  // namespace

DiscoveryPeer::DiscoveryPeer(DiscoveryPeerOptions opts) : opts_(std::move(opts)) {
  std::vector<std::string> argv = {kPython, script(), opts_.kind, "--answer", opts_.answer};
  if (!opts_.tlsDir.empty()) {
    argv.push_back("--tls");
    argv.push_back(opts_.tlsDir);
  }
  ProcessOptions popts;
  popts.env = opts_.env;
  proc_ = std::make_unique<Process>(argv, popts);
  if (!proc_->waitForOutput("ready ", std::chrono::seconds(20)))
    throw std::runtime_error("discovery peer did not start:\n" + proc_->output());
  std::string out = proc_->output();
  // 6 is the length of "ready ", and stoi stops at the first character that is not a digit: "ready
  // 45123\n" gives 45123.
  port_ = static_cast<uint16_t>(std::stoi(out.substr(out.find("ready ") + 6)));
}

std::string DiscoveryPeer::url() const {
  return std::string(opts_.tlsDir.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string botocoreAuthorization(const std::string& url, const std::string& body, const std::string& amzDate,
                                  const std::string& keyID, const std::string& secret) {
  nlohmann::json q{{"url", url}, {"body", body}, {"amz_date", amzDate}, {"key_id", keyID}, {"secret", secret}};
  Process p({kPython, script(), "sign", "--request", q.dump()});
  auto status = p.wait(std::chrono::seconds(20));
  std::string out = p.output();
  // No status after 20 seconds counts as a failure, just like a non-zero one.
  if (!status || *status != 0) throw std::runtime_error("botocore signer failed:\n" + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
