// A stand-in for a bridge of the relay network together with its exit, on loopback. It accepts
// obfuscated connections (the accepting side "b"), runs a listening multiplexed session on each,
// and serves every stream as an exit does: reads the target line (host:port up to LF), dials it
// over TCP, answers one status byte (0 connected, 1 failed) and then relays both ways until
// both sides have finished. Any stream name is accepted and recorded.
//
// Runs on its own network loop thread; the destructor stops it and cuts every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class BridgeStandin {
 public:
  struct Options {
    std::string listenAddr = "127.0.0.1:0";
    std::chrono::milliseconds handshakeTimeout{10000};  // obfuscated handshake
    std::chrono::milliseconds targetLineTimeout{10000}; // the target line after the open
    std::chrono::milliseconds dialTimeout{10000};       // dialing the target
    // When set, every stream is connected to this address whatever its target line says, so
    // tests can use names that do not resolve here (the target line is still recorded).
    std::string redirect;
  };

  BridgeStandin() : BridgeStandin(Options{}) {}
  explicit BridgeStandin(Options opts);
  ~BridgeStandin();
  BridgeStandin(const BridgeStandin&) = delete;
  BridgeStandin& operator=(const BridgeStandin&) = delete;

  // False when the listener could not be opened; error() then says why.
  bool ok() const;
  const std::string& error() const;
  uint16_t port() const;
  std::string addr() const;  // "127.0.0.1:PORT"

  // Obfuscated connections whose handshake completed, so far.
  size_t sessionsAccepted() const;
  // Names of the streams opened by clients, and the target lines they sent, in arrival order.
  std::vector<std::string> streamNames() const;
  std::vector<std::string> targets() const;

  // Cuts every live client connection, as a bridge that goes away would; keeps listening.
  void dropSessions();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
