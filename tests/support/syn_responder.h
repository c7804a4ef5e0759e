// Hosts whose TCP handshake takes as long as a test says, for tests that run as root in a
// network namespace of their own: a TUN device takes a small prefix, and every SYN to one of the
// given addresses is answered with a SYN-ACK after that address's delay, so the connecting side
// sees the connection complete then. SYNs to the prefix's other addresses vanish (a host that
// never answers). Nothing else is answered: a connection gets its handshake and no more, enough
// for a probe that connects and closes.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/result.h"

namespace testsupport {

class SynResponder {
 public:
  struct Options {
    std::string device = "dvsyn0";
    std::string localAddr = "10.66.0.1";  // this end's address; the prefix is its /24
    // Address (of the prefix) -> how long its SYN-ACK waits.
    std::map<std::string, std::chrono::milliseconds> delays;
  };

  // Makes the device, gives it the address and starts answering. The calling thread must be in a
  // network namespace of the test's own; the device goes with the responder.
  static base::Result<std::unique_ptr<SynResponder>> create(Options opts);
  ~SynResponder();
  SynResponder(const SynResponder&) = delete;
  SynResponder& operator=(const SynResponder&) = delete;

  // SYNs answered so far.
  int answered() const;

 private:
  explicit SynResponder(Options opts) : opts_(std::move(opts)) {}
  void run();

  Options opts_;
  int tun_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> answered_{0};
};

}  // namespace testsupport
