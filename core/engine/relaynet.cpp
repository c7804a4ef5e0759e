// The relay-network session: authenticating at the broker, getting a grant, keeping one
// multiplexed session over an obfuscated connection to a bridge, and opening exit streams on it.
#include <ctime>

#include "core/engine/exchanger.h"
#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "lib/net/context_watch.h"
#include "lib/net/offload.h"
#include "lib/obfs/dial.h"

namespace core {

using namespace std::chrono_literals;

namespace {
// The configuration changed to a node while a relay-network step was under way.
BASE_FIXED_ERROR(errNoBroker, "relay network: no broker while a node is in use")

// Ends the attempt in progress for whoever waits on attemptEnded(), on every way out.
struct AttemptEnd {
  std::function<void()> fn;
  // Runs on early returns and when the coroutine is destroyed, so whatever fn captures must live
  // at least as long as the guard.
  ~AttemptEnd() { fn(); }
};

// Goes by the wording of the broker's message and is case-sensitive: "token expired" matches, "Bad
// Token" does not.
bool isTokenProblem(const std::string& text) {
  return text.find("bad token") != std::string::npos || text.find("invalid token") != std::string::npos ||
         text.find("expired") != std::string::npos;
}
}  // namespace

base::Error Exchanger::authenticate() {
  if (isDirect()) return {};
  Config cfg = currentCfg();
  {
    std::shared_lock lock(mu_);
    // A stored token is reused for the same non-zero UID while more than 60 s of it remain: with
    // Exp at 1000 it is kept at 939 and renewed from 940 on.
    if (cfg.UID != 0 && cfg.UID == token_.UID && std::time(nullptr) < token_.Exp - 60) return {};
  }
  auto broker = brokerClient();
  if (!broker) return errNoBroker();
  protocol::AuthRequest req{cfg.UID, cfg.Secret};
  protocol::AuthResponse resp;
  if (auto err = broker->Call("v1.authenticate", &req, &resp)) return base::errorf("authenticate: %w", err);
  logf("authenticated as uid=%d", resp.Token.UID);
  // The lock is taken after the answer has come, so the blocking call holds up no reader of the
  // state.
  std::unique_lock lock(mu_);
  token_ = resp.Token;
  return {};
}

base::Error Exchanger::refreshRoutes() {
  if (isDirect()) return {};
  auto broker = brokerClient();
  if (!broker) return errNoBroker();
  protocol::GetRoutesRequest req;
  {
    std::shared_lock lock(mu_);
    // The grant is asked for with the stored token, so authenticate() has to come first.
    req.Token = token_;
  }
  protocol::RouteResponse grant;
  if (auto err = broker->Call("v1.get_routes", &req, &grant)) return base::errorf("get_routes: %w", err);
  {
    std::unique_lock lock(mu_);
    // Replaced on success alone: a failed call leaves the earlier grant in place.
    routes_ = grant;
  }
  logf("broker granted exit %q with %d bridge(s)", grant.Exit.Hostname, grant.Bridges.size());
  return {};
}

void Exchanger::installSession(std::shared_ptr<mux::Session> sess) {
  std::shared_ptr<mux::Session> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(sess_);
    sess_ = std::move(sess);
  }
  // Closed outside the lock, after the new session is in place, so whoever the close wakes finds
  // the new one.
  if (old) old->Close();
}

void Exchanger::dropSession() {
  std::shared_ptr<mux::Session> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(sess_);
    connected_ = false;
  }
  // Posted because the caller may be on another thread while the session works on the loop; the
  // captured pointer keeps it alive until then.
  if (old) net::asio::post(loop_.executor(), [old] { old->Close(); });
}

net::Task<base::Error> Exchanger::establish(net::EventPtr cancel) {
  if (isDirect()) {
    setConnected(true);
    co_return base::Error();
  }
  // Both broker calls block, so they run on the pool, one after the other: the second sends the
  // token the first obtained.
  if (auto err = co_await net::offload<base::Error>(pool_, [this] { return authenticate(); })) co_return err;
  if (auto err = co_await net::offload<base::Error>(pool_, [this] { return refreshRoutes(); })) co_return err;
  protocol::RouteResponse grant;
  {
    std::shared_lock lock(mu_);
    // A copy, because `bridge` below refers into it across the dial, during which routes_ may be
    // replaced.
    grant = routes_;
  }
  if (grant.Bridges.empty()) co_return base::Error::make("no bridges available from broker");
  const auto& bridge = grant.Bridges.front();
  logf("dialing bridge %s (%s)", bridge.Name, bridge.Addr);
  auto conn = co_await obfs::DialWithLocal(bridge.Addr, localBindFor(bridge.Addr), 10s);
  if (!conn) co_return base::errorf("dial bridge: %w", conn.error());
  if (cancel && cancel->fired()) {
    // Disconnected while this attempt ran: its session must never replace a newer one.
    (*conn)->close();
    co_return net::errCanceled();
  }
  // Nothing suspends between the check of `cancel` and this line. `connected` is left to the
  // caller, connectLoop().
  installSession(mux::NewSession(loop_.executor(), *conn));
  co_return base::Error();
}

net::Task<> Exchanger::connectLoop(net::EventPtr cancel) {
  AttemptEnd loopEnd{[this] { endAttempt(); }};
  for (;;) {
    if (cancel->fired()) co_return;
    if (isDirect()) {
      setConnected(true);
      endAttempt();
      // The mode is not looked at again after this wait, so going back to the relay network takes
      // a new run of the loop.
      co_await cancel->wait();
      co_return;
    }
    auto err = co_await establish(cancel);
    if (cancel->fired()) co_return;
    // Set before endAttempt(), so those it wakes read the outcome of this attempt.
    if (!err) setConnected(true);
    endAttempt();
    if (err) {
      logf("route: %v", err);
      // True means cancelled during the pause. A failed attempt waits 3 s, a broken session 300
      // ms.
      if (co_await cancel->waitFor(3s)) co_return;
      continue;
    }
    co_await sessDied()->wait();
    if (cancel->fired()) co_return;  // a disconnect closed it
    setConnected(false);
    logf("bridge session broke; reconnecting");
    if (co_await cancel->waitFor(300ms)) co_return;
  }
}

net::Task<base::Result<Exchanger::ExitStream>> Exchanger::streamFor(std::string target) {
  std::shared_ptr<mux::Session> sess;
  protocol::RouteResponse grant;
  protocol::ExitRoute route;
  {
    std::shared_lock lock(mu_);
    // Session, grant and token are copied under one lock; holding the session pointer keeps it
    // alive across the waits below.
    sess = sess_;
    grant = routes_;
    route.Token = token_;
  }
  if (!sess || sess->IsClosed()) co_return base::Error::make("not connected to any bridge");
  route.Hostname = grant.Exit.Hostname;
  auto opened = co_await sess->OpenTimeout(route.EncodeTarget(), 10s);
  if (!opened) co_return opened.error();
  net::Owned<net::Stream> stream(*opened, loop_.executor());  // closed on every failure below
  // The exit expects the target as one line and answers with one byte, 0 for success. The line and
  // the byte live in the coroutine's frame, so the spans stay valid while it is suspended.
  std::string line = target + "\n";
  std::span<const uint8_t> lineBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  auto w = co_await stream->write(lineBytes);
  if (w.err) co_return w.err;
  stream->setReadDeadline(net::Clock::now() + 10s);
  // Starts as a failure value, so success has to come from the exit.
  uint8_t status = 0xff;
  std::span<uint8_t> statusByte(&status, 1);
  auto r = co_await net::readFull(*stream, statusByte);
  if (r.err) co_return base::errorf("exit handshake: %w", r.err);
  // Cleared because the deadline would otherwise cut off the connection's own traffic 10 s after
  // the handshake began.
  stream->setReadDeadline(std::nullopt);
  if (status != 0) co_return base::Error::make("exit refused: dial target failed");
  co_return ExitStream{std::move(stream), grant.Exit};
}

base::Result<std::vector<protocol::NodeDescriptor>> Exchanger::fetchNodes() {
  if (isDirect()) return std::vector<protocol::NodeDescriptor>{directNodeInfo()};
  // At most two turns: a token error on the first leads to authenticate() and one more try, and an
  // error on the second is returned. The request is built anew each turn, so it carries whatever
  // token_ holds by then.
  for (int attempt = 0;; ++attempt) {
    auto broker = brokerClient();
    if (!broker) return std::vector<protocol::NodeDescriptor>{directNodeInfo()};
    protocol::GetNodesRequest req;
    {
      std::shared_lock lock(mu_);
      req.Token = token_;
    }
    protocol::GetNodesResponse resp;
    auto err = broker->Call("v1.get_nodes", &req, &resp);
    if (!err) return resp.Nodes;
    if (attempt > 0 || !isTokenProblem(err.message())) return err;
    if (auto aerr = authenticate()) return aerr;
  }
}

}  // namespace core
