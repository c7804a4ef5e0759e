// TCP streams, dialing and listening on the network loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/net/bind_target.h"
#include "lib/net/context.h"
#include "lib/net/deadline.h"
#include "lib/net/stream.h"

namespace net {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket sock);
  ~TcpStream() override;

  Task<IoResult> read(std::span<uint8_t> buf) override;
  Task<IoResult> write(std::span<const uint8_t> buf) override;
  Task<Error> closeWrite() override;
  void close() override;
  void setReadDeadline(std::optional<TimePoint> at) override { readDl_.set(at); }
  void setWriteDeadline(std::optional<TimePoint> at) override { writeDl_.set(at); }
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  Deadline readDl_;
  Deadline writeDl_;
  bool closed_ = false;
};

struct DialOptions {
  std::chrono::milliseconds timeout{10000};       // connect limit, name resolution included
  // The caller's deadline and cancel event, on top of `timeout`: the dial ends at whichever
  // comes first.
  Context context;
  std::optional<std::chrono::seconds> keepAlive;  // keep-alive period, when wanted
  // Local address to dial from; a target tied to an interface also ties the socket to it (a
  // refusal to tie is ignored: the dial goes on from the address alone). Not used for a
  // loopback destination unless the address is a loopback one itself: such a destination never
  // leaves the machine, and a socket tied to a physical interface could not reach it.
  std::optional<BindTarget> bind;
  // Called with the socket after it is opened and bound, before connecting (for example to tie
  // it to a network interface). A returned error fails the dial.
  std::function<Error(tcp::socket&)> prepare;
};

// Connects to "host:port" (IPv6 hosts in brackets), trying the addresses the name resolves to in
// turn. Errors read like "dial tcp ADDR: cause"; the cause is errTimeout() when `timeout` or the
// context's deadline passed first, errCanceled() when the context's cancel event fired. A dial
// that ends that way stops at once: its name lookup is cancelled and its socket closed.
Task<base::Result<std::shared_ptr<TcpStream>>> dialTcp(std::string_view target, DialOptions opts = {});

// "host:port" split for dialing: brackets removed from the host, port checked as a number.
base::Result<std::pair<std::string, uint16_t>> splitTarget(std::string_view target);

// "ip:port" text of an endpoint, IPv6 in brackets.
std::string endpointText(const tcp::endpoint& ep);

// Opens a listening socket on "host:port" (port 0 picks a free one).
base::Result<tcp::acceptor> listenTcp(Executor ex, std::string_view addr);

// Converts an error code from a socket operation into the stream's Error, mapping end of data,
// cancellation by an expired deadline and closing to the fixed errors.
Error ioError(const boost::system::error_code& ec, bool deadlineExpired, bool closed);

}  // namespace net
