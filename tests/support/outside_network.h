// A second network for root tests that already live in a network namespace of their own (see
// sandbox.h): an "outside" namespace held by a child process, joined to the test's namespace
// (the "inside") by a veth pair whose outside end is the inside's default gateway. Programs
// started through enter() run in the outside, so servers there are reached from the inside only
// over the link, as a real network would be.
//
// Nothing is named or stored: the namespace lives as long as its holder and the programs in
// it, and every one of them is a child of the test that dies with it (Process's death signal).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "tests/support/process.h"

namespace testsupport {

class OutsideNetwork {
 public:
  struct Options {
    std::string insideLink = "phys0";    // the veth end in the test's namespace
    std::string outsideLink = "uplink0"; // the end in the outside namespace
    std::string insideAddr = "198.51.100.2";
    std::string gatewayAddr = "198.51.100.1";  // the outside end: the inside's default gateway
    int prefixLen = 24;
    // More addresses (/32) on the outside's loopback, reached from the inside via the gateway:
    // servers that sit beyond the gateway rather than on the link.
    std::vector<std::string> hostAddrs;
    // IPv6 on the link as well, when set: the inside's address and the gateway (the outside
    // end, the inside's IPv6 default route), on a /64; and more addresses (/128) beyond it.
    std::string insideAddr6;
    std::string gatewayAddr6;
    std::vector<std::string> hostAddrs6;
  };

  // Starts the holder, moves one veth end into it, sets addresses, links and the inside's
  // default route. The calling thread must already be in a namespace of the test's own. On
  // failure the error says which step; whatever was made is undone by the destructor.
  static base::Result<std::unique_ptr<OutsideNetwork>> create(Options opts);
  ~OutsideNetwork();  // deletes the veth pair and ends the holder (and with it the namespace)
  OutsideNetwork(const OutsideNetwork&) = delete;
  OutsideNetwork& operator=(const OutsideNetwork&) = delete;

  const Options& options() const { return opts_; }
  pid_t holderPid() const { return holder_ ? holder_->pid() : -1; }
  // A command prefix that runs a program in the outside namespace.
  std::vector<std::string> enter() const;
  // Runs ip(8) in the outside namespace; its output is in the error when it fails.
  base::Error ipOutside(const std::vector<std::string>& args) const;

 private:
  explicit OutsideNetwork(Options opts) : opts_(std::move(opts)) {}
  base::Error setUp();

  Options opts_;
  std::unique_ptr<Process> holder_;
  bool linkMade_ = false;
};

}  // namespace testsupport
