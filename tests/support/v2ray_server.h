// A real VMess server for tests and benchmarks: Debian's v2ray, started with two VMess inbounds on
// loopback (or a given address) for one user (alter ID 0 for the AEAD header, a non-zero alter ID for the legacy one)
// and a "freedom" outbound, so a client can reach any loopback target through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/protocol/records.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

struct V2RayOptions {
  std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  int legacyAlterId = 64;
  std::string logLevel = "warning";
  std::string program = "v2ray";
  // When set, the freedom outbound sends every connection to this address ("127.0.0.1:PORT"),
  // whatever target the client asked for, so tests can use names that do not resolve here.
  std::string redirect;
  // Where both inbounds listen (an IPv4 address), and a command prefix to start v2ray with, for
  // example to run it in another network namespace that this one reaches.
  std::string listen = "127.0.0.1";
  std::vector<std::string> runAs = {};
  bool ownProcessGroup = false;  // see ProcessOptions
};

class V2RayServer {
 public:
  // Writes the configuration, starts v2ray and waits until both inbounds accept connections;
  // throws std::runtime_error (with v2ray's output) when it does not come up.
  explicit V2RayServer(V2RayOptions opts = {});
  ~V2RayServer();  // stops v2ray
  V2RayServer(const V2RayServer&) = delete;
  V2RayServer& operator=(const V2RayServer&) = delete;

  const std::string& uuid() const { return opts_.uuid; }
  int legacyAlterId() const { return opts_.legacyAlterId; }
  uint16_t aeadPort() const { return aeadPort_; }
  uint16_t legacyPort() const { return legacyPort_; }
  std::string aeadAddr() const { return opts_.listen + ":" + std::to_string(aeadPort_); }
  std::string legacyAddr() const { return opts_.listen + ":" + std::to_string(legacyPort_); }
  // The AEAD inbound as a broker lists a node: VMess over TCP with aes-128-gcm.
  protocol::NodeDescriptor aeadNode(std::string id, std::string name = "") const;
  std::string output() const { return proc_ ? proc_->output() : std::string(); }
  bool running() { return proc_ && proc_->running(); }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  V2RayOptions opts_;
  TempDir dir_;
  uint16_t aeadPort_ = 0, legacyPort_ = 0;
  std::unique_ptr<Process> proc_;
};

// True when the v2ray program can be found on PATH.
bool v2rayAvailable(const std::string& program = "v2ray");

}  // namespace testsupport
