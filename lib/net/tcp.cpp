/*
 * Implements streams over TCP sockets, and the dialing and listening that produce those sockets. A
 * dial splits its target, merges its timeout with the caller's context, then tries the addresses
 * one after another and wraps the first connected socket in a stream. Reads and writes are bound
 * to the cancellation slot of their deadline, and the resulting error codes are translated with
 * the stream's own state, since the code alone does not tell a timeout from a close.
 */
#include "lib/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>

#include "lib/base/format.h"
#include "lib/net/context_watch.h"
#include "lib/net/race.h"

namespace net {

using base::errorf;
using base::Result;

// An aborted operation is explained by the two flags. Closing is tested first, so a stream closed
// after its deadline passed reports errClosed(), not errTimeout(). An abort with neither flag set
// keeps its system error.
Error ioError(const boost::system::error_code& ec, bool deadlineExpired, bool closed) {
  if (ec == asio::error::eof) return errEOF();
  if (ec == asio::error::operation_aborted) {
    if (closed) return errClosed();
    if (deadlineExpired) return errTimeout();
  }
  if (closed && ec == asio::error::bad_descriptor) return errClosed();
  return Error::fromCode(ec);
}

TcpStream::TcpStream(tcp::socket sock)
    : sock_(std::move(sock)), readDl_(sock_.get_executor()), writeDl_(sock_.get_executor()) {}

TcpStream::~TcpStream() {
  boost::system::error_code ignored;
  sock_.close(ignored);
}

Task<IoResult> TcpStream::read(std::span<uint8_t> buf) {
  if (closed_) co_return IoResult{0, errClosed()};
  // A deadline that passed before the call fails it here, without starting an operation on the
  // socket.
  if (readDl_.expired()) co_return IoResult{0, errTimeout()};
  if (buf.empty()) co_return IoResult{};
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::bind_cancellation_slot(readDl_.slot(), useTuple));
  // Both flags are looked at after the wait, so they reflect a close or an expiry that happened
  // while the read was pending.
  if (ec) co_return IoResult{n, ioError(ec, readDl_.expired(), closed_)};
  co_return IoResult{n, {}};
}

Task<IoResult> TcpStream::write(std::span<const uint8_t> buf) {
  if (closed_) co_return IoResult{0, errClosed()};
  if (writeDl_.expired()) co_return IoResult{0, errTimeout()};
  // async_write repeats partial sends until the buffer is empty, so n falls short of buf.size()
  // only together with an error.
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                            asio::bind_cancellation_slot(writeDl_.slot(), useTuple));
  if (ec) co_return IoResult{n, ioError(ec, writeDl_.expired(), closed_)};
  co_return IoResult{n, {}};
}

Task<Error> TcpStream::closeWrite() {
  if (closed_) co_return errClosed();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec ? Error::fromCode(ec) : Error();
}

void TcpStream::close() {
  if (closed_) return;
  // Set before the socket is closed, so that operations aborted by the close find the flag and
  // report errClosed().
  closed_ = true;
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string TcpStream::localAddr() const {
  boost::system::error_code ec;
  auto ep = sock_.local_endpoint(ec);
  // Without an endpoint to report, for example after close(), the text is empty.
  return ec ? std::string() : endpointText(ep);
}

std::string TcpStream::remoteAddr() const {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

Result<std::pair<std::string, uint16_t>> splitTarget(std::string_view target) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443". An
  // unbracketed "::1:443" leaves "::1" as the host and is refused below, because its colons are
  // ambiguous.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return errorf("address %s: missing port in address", target);
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return errorf("address %s: missing ']' in address", target);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errorf("address %s: too many colons in address", target);
  }
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops before the end and fails, and 70000 exceeds the
  // range. Port 0 passes.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535)
    return errorf("address %s: invalid port", target);
  return std::pair<std::string, uint16_t>{std::string(host), static_cast<uint16_t>(value)};
}

namespace {

using TcpPtr = std::shared_ptr<TcpStream>;

void setKeepAlive(tcp::socket& sock, std::chrono::seconds period) {
  int fd = sock.native_handle();
  int on = 1;
  // The same period serves as the idle time before the first probe and, where the system has the
  // option, as the interval between probes.
  int secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// Loopback, or the unspecified address (which reaches this machine too), in either family.
bool isLocalHost(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback() || a.is_unspecified();
}

// Resolves `host` and connects to its addresses in turn. The end of `ctx` cancels the lookup and
// closes the socket being connected, so an abandoned dial stops at once. Errors are bare causes;
// dialTcp adds the "dial tcp ADDR" prefix.
Task<Result<TcpPtr>> connectTcp(std::string host, uint16_t port, DialOptions opts, Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::resolver> resolver;  // only for a name: an address is dialled as it is
  tcp::socket sock(ex);
  // Declared after the resolver and the socket, which its callback captures by reference, so it is
  // destroyed before them.
  ContextWatch watch(ex, ctx, [&] {
    if (resolver) resolver->cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  if (watch.reason()) co_return watch.reason();

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    resolver.emplace(ex);
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), useTuple);
    // The watch is asked before the lookup's own error, so a cancelled lookup reports why the dial
    // ended and not just that it was aborted.
    if (watch.reason()) co_return watch.reason();
    if (rec) co_return Error::fromCode(rec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // What each endpoint is dialled from: the bind target, except for a loopback destination
  // dialled from an address that is not (see DialOptions::bind).
  auto bindFor = [&opts](const tcp::endpoint& e) -> const BindTarget* {
    // A null result means that this endpoint is dialled without binding.
    if (!opts.bind) return nullptr;
    if (isLocalHost(e.address()) && !isLocalHost(opts.bind->ip)) return nullptr;
    return &*opts.bind;
  };
  if (opts.bind) {
    bool v4 = opts.bind->ip.is_v4();
    // Only endpoints that would be bound must match the address family. With an IPv4 bind address
    // that is not loopback, other IPv6 endpoints are dropped but ::1 stays, since it is dialled
    // unbound.
    std::erase_if(endpoints, [&](const tcp::endpoint& e) { return bindFor(e) && e.address().is_v4() != v4; });
    if (endpoints.empty()) co_return Error::make("mismatched local address type");
  }
  if (endpoints.empty()) co_return Error::make("no suitable address found");

  Error last;
  for (const auto& ep : endpoints) {
    // The callback closes the socket that is open at that moment; without this check the next pass
    // would open a new one after the dial had ended.
    if (watch.reason()) co_return watch.reason();
    boost::system::error_code oec;
    // Drops the socket of the previous attempt along with its binding and options; open() fails on
    // a socket that is still open.
    sock.close(oec);
    sock.open(ep.protocol(), oec);
    if (oec) {
      last = Error::fromCode(oec);
      continue;
    }
    if (const BindTarget* bind = bindFor(ep)) {
      // Port 0 lets the system choose the local port.
      sock.bind(tcp::endpoint(bind->ip, 0), oec);
      if (oec) {
        last = Error::fromCode(oec);
        continue;
      }
      // The address alone does not pick the way out; a refusal here leaves the dial untied.
      (void)tieToInterface(sock.native_handle(), *bind);
    }
    if (opts.prepare) {
      // An error gives up this address only: the loop moves on, and the error is returned if no
      // later address replaces it or connects.
      if (auto err = opts.prepare(sock)) {
        last = err;
        continue;
      }
    }
    auto [cec] = co_await sock.async_connect(ep, useTuple);
    // Checked even when the connect succeeded: a dial whose context has ended returns no stream.
    if (watch.reason()) co_return watch.reason();
    if (!cec) {
      sock.set_option(tcp::no_delay(true), oec);
      if (opts.keepAlive) setKeepAlive(sock, *opts.keepAlive);
      // The move leaves the local socket empty, so a late callback of the watch can no longer
      // close the connection now owned by the stream.
      co_return std::make_shared<TcpStream>(std::move(sock));
    }
    last = Error::fromCode(cec);
  }
  co_return last;
}

}  // namespace

Task<Result<TcpPtr>> dialTcp(std::string_view targetView, DialOptions opts) {
  // Copied because the error prefix still needs the text after the waits below.
  std::string target(targetView);
  auto hp = splitTarget(target);
  if (!hp) co_return errorf("dial tcp %s: %w", target, hp.error());
  // The dial ends at its own time limit or at the end of the caller's context, whichever is first.
  Context limit = opts.context;
  auto own = Clock::now() + opts.timeout;
  // With a timeout of 10 s and a context that ends in 3 s, the limit stays at 3 s; a context
  // without a deadline gets the timeout.
  if (!limit.deadline || own < *limit.deadline) limit.deadline = own;
  boost::system::error_code notAddress;
  asio::ip::make_address(hp->first, notAddress);
  std::optional<Result<TcpPtr>> conn;
  if (!notAddress) {
    // No name to look up: the only wait is the connect, which connectTcp's own watch ends at
    // once by closing the socket, so the dial is watched there alone, without a race around it.
    conn.emplace(co_await connectTcp(hp->first, hp->second, opts, std::move(limit)));
  } else {
    // A lookup cannot be interrupted: the race returns at the end of the context without it.
    Attempt<TcpPtr> connect = [host = hp->first, port = hp->second, opts](Context ctx) {
      return connectTcp(host, port, opts, std::move(ctx));
    };
    conn.emplace(co_await withContext(std::move(connect), std::move(limit)));
  }
  if (!*conn) co_return errorf("dial tcp %s: %w", target, conn->error());
  co_return std::move(*conn);
}

Result<tcp::acceptor> listenTcp(Executor ex, std::string_view addr) {
  auto hp = splitTarget(addr);
  if (!hp) return errorf("listen tcp %s: %w", addr, hp.error());
  boost::system::error_code ec;
  asio::ip::address ip;
  // An empty host, as in ":1080", listens on every IPv4 interface. "localhost" is mapped to IPv4
  // loopback, and other names are refused without a lookup.
  if (hp->first.empty()) {
    ip = asio::ip::address_v4::any();
  } else if (hp->first == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(hp->first, ec);
    if (ec) return errorf("listen tcp %s: lookup %s: no such host", addr, hp->first);
  }
  tcp::endpoint ep(ip, hp->second);
  tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported. Address reuse
  // must be set before bind() to affect it.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errorf("listen tcp %s: %w", addr, Error::fromCode(ec));
  return acc;
}

}  // namespace net
