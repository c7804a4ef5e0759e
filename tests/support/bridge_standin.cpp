#include "tests/support/bridge_standin.h"

#include <mutex>
#include <set>

#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "lib/obfs/dial.h"

namespace testsupport {

using net::Task;
namespace asio = net::asio;

namespace {

constexpr size_t kMaxTargetLine = 1024;
constexpr size_t kRelayBuffer = 32768;

// Copies src to dst until src ends; then ends dst's sending side. False on an error.
Task<bool> copyHalf(net::Stream& dst, net::Stream& src) {
  std::vector<uint8_t> buf(kRelayBuffer);
  for (;;) {
    auto r = co_await src.read(buf);
    // Bytes are written before the error is looked at, so data that arrives together with the end
    // of the stream is not lost.
    if (r.n > 0 && (co_await dst.write({buf.data(), r.n})).err) co_return false;
    if (r.err) {
      if (!r.err.is(net::errEOF())) co_return false;
      // Ends just the sending side, so the opposite copy can still deliver its reply.
      co_await dst.closeWrite();
      co_return true;
    }
  }
}

}  // namespace

struct BridgeStandin::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  net::NetLoop loop;
  std::unique_ptr<net::tcp::acceptor> acceptor;
  std::string err;
  uint16_t port = 0;

  // Loop-confined: what is alive, so that it can be cut.
  std::set<std::shared_ptr<mux::Session>> sessions;
  std::set<std::shared_ptr<net::Stream>> relayEnds;
  bool stopping = false;

  mutable std::mutex mu;  // guards the records below, read from other threads
  size_t accepted = 0;
  std::vector<std::string> names, targets;

  Task<> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(net::useTuple);
      if (ec || stopping) co_return;
      asio::co_spawn(loop.executor(), serveConn(std::make_shared<net::TcpStream>(std::move(sock))), asio::detached);
    }
  }

  Task<> serveConn(std::shared_ptr<net::TcpStream> raw) {
    auto self = shared_from_this();
    auto conn = co_await obfs::Accept(raw, opts.handshakeTimeout);
    // stopping is checked again after the wait: a connection still in its handshake is not in
    // sessions, so cutAll cannot reach it.
    if (!conn || stopping) {
      raw->close();
      co_return;
    }
    {
      std::lock_guard lock(mu);
      ++accepted;
    }
    // The session is kept in sessions, which Impl owns; a shared pointer in its callback would
    // make the two hold each other.
    std::weak_ptr<Impl> weak = self;
    auto sess = mux::NewSession(loop.executor(), *conn, [weak](mux::StreamPtr st) -> Task<> {
      if (auto impl = weak.lock()) co_await impl->serveStream(std::move(st));
    });
    sessions.insert(sess);
    co_await sess->Done()->wait();
    sessions.erase(sess);
  }

  Task<> serveStream(mux::StreamPtr st) {
    auto self = shared_from_this();
    {
      std::lock_guard lock(mu);
      names.push_back(st->target());
    }
    // The target line, read a byte at a time so nothing after the LF is taken from the relay.
    std::string line;
    // Set once for the whole line, so a client sending byte by byte gets no extra time. It is
    // cleared below, or it would cut the relay later.
    st->setReadDeadline(net::Clock::now() + opts.targetLineTimeout);
    for (;;) {
      uint8_t b;
      auto r = co_await st->read({&b, 1});
      // Tested before the new byte is added, so 1024 bytes followed by LF pass, while after 1025
      // the next byte closes the stream, even an LF.
      if (r.err || line.size() > kMaxTargetLine) {
        st->close();
        co_return;
      }
      if (b == '\n') break;
      line.push_back(static_cast<char>(b));
    }
    st->setReadDeadline(std::nullopt);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::lock_guard lock(mu);
      // Recorded before dialing, so targets that cannot be reached are listed too.
      targets.push_back(line);
    }

    net::DialOptions dopts;
    dopts.timeout = opts.dialTimeout;
    auto target = co_await net::dialTcp(opts.redirect.empty() ? line : opts.redirect, dopts);
    uint8_t status = target ? 0 : 1;
    auto w = co_await st->write({&status, 1});
    // The status byte goes out before this check, so a client whose target failed still receives
    // the 1.
    if (!target || w.err || stopping) {
      if (target) (*target)->close();
      st->close();
      co_return;
    }
    auto tcp = *target;
    relayEnds.insert(tcp);
    relayEnds.insert(st);

    // Both directions at once; an error in either ends both.
    auto left = std::make_shared<int>(2);
    auto done = net::Event::create(loop.executor());
    auto finish = [left, done, st, tcp](bool ok) {
      if (!ok) {
        st->close();
        tcp->close();
      }
      if (--*left == 0) done->fire();
    };
    // copyHalf takes its streams by reference; the st and tcp captured by the completion handler
    // keep them alive until the copy ends.
    asio::co_spawn(loop.executor(), copyHalf(*tcp, *st), [finish, st, tcp](std::exception_ptr, bool ok) { finish(ok); });
    asio::co_spawn(loop.executor(), copyHalf(*st, *tcp), [finish, st, tcp](std::exception_ptr, bool ok) { finish(ok); });
    co_await done->wait();
    st->close();
    tcp->close();
    relayEnds.erase(tcp);
    relayEnds.erase(st);
  }

  // On the loop: cut every client connection and relay.
  void cutAll() {
    // Loops over a copy, since tasks erase their entries from these sets once their connections
    // end.
    for (auto& s : std::vector(sessions.begin(), sessions.end())) s->Close();
    for (auto& e : std::vector(relayEnds.begin(), relayEnds.end())) e->close();
  }
};

BridgeStandin::BridgeStandin(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  auto impl = impl_;
  impl->loop.runSync([impl] {
    auto acc = net::listenTcp(impl->loop.executor(), impl->opts.listenAddr);
    if (!acc) {
      impl->err = acc.error().message();
      return;
    }
    impl->acceptor = std::make_unique<net::tcp::acceptor>(std::move(*acc));
    // Read back from the socket, because listening on port 0 lets the system choose.
    impl->port = impl->acceptor->local_endpoint().port();
    asio::co_spawn(impl->loop.executor(), impl->acceptLoop(), asio::detached);
  });
}

BridgeStandin::~BridgeStandin() {
  auto impl = impl_;
  impl->loop.runSync([impl] {
    // Set first, so tasks that resume during the shutdown stop instead of starting new work.
    impl->stopping = true;
    if (impl->acceptor) impl->acceptor->close();
    impl->cutAll();
  });
  // Let the tasks see their connections end before the loop stops.
  for (int i = 0; i < 3; ++i) impl->loop.runSync([] {});
}

// The constructor waits for the listener's setup on the loop, so acceptor, err and port are
// settled before a caller can ask.
bool BridgeStandin::ok() const { return impl_->acceptor != nullptr; }
const std::string& BridgeStandin::error() const { return impl_->err; }
uint16_t BridgeStandin::port() const { return impl_->port; }
std::string BridgeStandin::addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }

size_t BridgeStandin::sessionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::vector<std::string> BridgeStandin::streamNames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->names;
}

std::vector<std::string> BridgeStandin::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

void BridgeStandin::dropSessions() {
  auto impl = impl_;
  impl->loop.runSync([impl] { impl->cutAll(); });
}

}  // namespace testsupport
