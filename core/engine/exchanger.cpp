/*
 * Picks the way out for a proxied connection and opens it: route() asks bypass() first, then looks
 * at node mode, and otherwise takes a stream on the relay session. The configuration, the socket
 * binding and the session state sit behind mu_; methods copy what they need under it and let go
 * before they dial or call the broker, so a slow peer does not block the others. One event, stop_,
 * carries the shut-down to plain dials, to node dials without an event of their own and, through
 * its token, to broker clients.
 */
#include "core/engine/exchanger.h"

#include "lib/base/memory.h"

#include <cctype>

#include "core/tunroute/physical.h"
#include "lib/base/redact.h"
#include "lib/china/rules.h"
#include "lib/httpc/client.h"
#include "lib/mux/session.h"
#include "lib/node/transport.h"

namespace core {

namespace {
// How many connections make a busy spell worth giving memory back after.
constexpr size_t kReleaseAfterConns = 256;
}  // namespace

using namespace std::chrono_literals;

// The loop and the pool are kept by reference, by the drain callback too, so both must outlive the
// exchanger. The broker probe is built from pool_ in the class body, which requires pool_ to stay
// declared before it.
Exchanger::Exchanger(Config cfg, net::NetLoop& loop, boost::asio::thread_pool& pool, LogFn log)
    : loop_(loop),
      pool_(pool),
      log_(std::move(log)),
      stop_(net::Event::create(loop.executor())),
      clients_(loop.executor()) {
  updateConfig(cfg);
  // Once the proxies' connections have all gone after a busy spell, the memory they used goes
  // back to the system (off the loop: it takes a millisecond or so).
  clients_.onDrained(kReleaseAfterConns, [&pool] { boost::asio::post(pool, [] { base::releaseFreeMemory(); }); });
}

void Exchanger::stop() {
  // The flag is set before the event fires, so code woken by the event already sees stopping() as
  // true.
  stopping_.store(true, std::memory_order_release);
  stop_->fire();
  brokerProbe_.stop();
}

void Exchanger::updateConfig(const Config& cfg) {
  // Read from the interfaces on every change, so a new physical network (TUN mode's watcher
  // hands over its new address) ties the sockets to the interface it is on now.
  auto bind = physicalBindTarget(cfg.LocalBindIP);
  node::SetBindIP(bind);
  // Configuration, binding and mode change under one lock, so a reader that takes several of them
  // together gets a matching set.
  std::unique_lock lock(mu_);
  cfg_ = cfg;
  bind_ = std::move(bind);
  directMode_ = !cfg.DirectNode.Address.empty();
  // On leaving node mode the last node stays in directNode_, so directMode_ tells the mode, not
  // that node's address.
  if (directMode_) directNode_ = cfg.DirectNode;
}

Config Exchanger::currentCfg() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

bool Exchanger::isDirect() const {
  std::shared_lock lock(mu_);
  return directMode_;
}

protocol::NodeDescriptor Exchanger::directNodeInfo() const {
  std::shared_lock lock(mu_);
  return directNode_;
}

void Exchanger::setConnected(bool connected) {
  std::unique_lock lock(mu_);
  connected_ = connected;
}

bool Exchanger::connected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

// Brackets, letter case and one trailing dot do not matter: "[::1]" and "LOCALHOST." both match.
// Names below localhost count too, but "notlocalhost" does not, because the suffix compared
// includes the dot.
bool Exchanger::isLoopbackHost(std::string_view h) {
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  std::string host(h);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  boost::system::error_code ec;
  auto ip = net::asio::ip::make_address(host, ec);
  if (!ec) {
    // An IPv4-mapped IPv6 address is unwrapped first, since the loopback test for IPv6 matches ::1
    // alone.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::asio::ip::make_address_v4(net::asio::ip::v4_mapped, ip.to_v6());
    return ip.is_loopback() || ip.is_unspecified();
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

// True means the host is dialled directly. A LAN host is settled by BlockLAN before ProxyChina is
// looked at: with BlockLAN on, loopback still goes direct and the rest of the LAN takes the node
// or the relay network.
bool Exchanger::bypass(const std::string& host) const {
  bool blockLAN, proxyChina;  // the two switches alone: this runs for every connection
  {
    std::shared_lock lock(mu_);
    blockLAN = cfg_.BlockLAN;
    proxyChina = cfg_.ProxyChina;
  }
  if (china::IsLAN(host)) return blockLAN ? isLoopbackHost(host) : true;
  if (proxyChina) return false;
  return china::IsChineseHost(host);
}

std::optional<net::BindTarget> Exchanger::localBindFor(std::string_view target) const {
  std::optional<net::BindTarget> bind;
  {
    std::shared_lock lock(mu_);
    bind = bind_;
  }
  if (!bind) return std::nullopt;
  auto hp = protocol::SplitHostPort(target);
  // A target without a usable port is taken as a bare host, so the loopback test still works on
  // it.
  std::string host = hp.ok ? hp.host : std::string(target);
  // A socket tied to the physical interface could not reach this machine's own loopback services,
  // so these stay unbound.
  if (isLoopbackHost(host)) return std::nullopt;
  return bind;
}

net::Task<base::Result<net::StreamPtr>> Exchanger::dialPlain(std::string target) {
  net::DialOptions opts;
  opts.timeout = 10s;
  opts.keepAlive = 30s;
  opts.bind = localBindFor(target);
  opts.context.cancel = stop_;  // abandoned at shut-down
  auto r = co_await net::dialTcp(target, opts);
  if (!r) co_return r.error();
  co_return net::StreamPtr(*r);
}

net::Task<base::Result<net::StreamPtr>> Exchanger::dialDirect(std::string target, net::EventPtr cancel) {
  // A copy, so a configuration change during the dial does not alter the node being dialled.
  auto n = directNodeInfo();
  if (n.Address.empty()) co_return base::Error::make("no direct node configured");
  auto transport = node::For(n.Protocol);
  if (!transport) co_return transport.error();
  net::Context ctx = net::Context::withTimeout(30s);
  // The caller's event takes the place of stop_ rather than joining it; such a dial ends with that
  // event or with the 30 s.
  ctx.cancel = cancel ? cancel : stop_;
  auto conn = co_await (*transport)->Dial(ctx, n, target);
  if (!conn) {
    logf("dialDirect failed: %v", conn.error());
    co_return conn.error();
  }
  logf("dialDirect ok: %s", target);
  co_return *conn;
}

// `host` decides the way and `target` is what gets dialled. The bypass comes first, so bypassed
// hosts go direct in node mode as well. The arguments are held by value because the coroutine can
// outlast the caller's strings.
net::Task<base::Result<Upstream>> Exchanger::route(std::string host, std::string target) {
  if (bypass(host)) {
    auto c = co_await dialPlain(target);
    if (!c) co_return c.error();
    co_return Upstream::overConn(net::Owned<net::Stream>(*c, loop_.executor()), "direct");
  }
  if (isDirect()) {
    auto c = co_await dialDirect(target);
    if (!c) co_return c.error();
    co_return Upstream::overConn(net::Owned<net::Stream>(*c, loop_.executor()), "node");
  }
  auto s = co_await streamFor(target);
  if (!s) co_return s.error();
  co_return Upstream::overStream(std::move(s->stream), s->exit.Hostname);
}

void Exchanger::closeActiveConns() { clients_.closeAll(); }

bool Exchanger::waitNoConns(std::chrono::milliseconds limit) const { return clients_.waitEmpty(limit); }

size_t Exchanger::trackedConns() const { return clients_.size(); }

wire::JsonMap Exchanger::status() {
  wire::JsonMap out;
  std::string brokerURL;
  bool direct;
  {
    std::shared_lock lock(mu_);
    // Copied out so that the probe, which has its own mutex, is asked after mu_ is released. In
    // node mode or without a broker URL it is not asked, and no probe starts.
    direct = directMode_;
    brokerURL = cfg_.BrokerURL;
    std::string bridge, exit;
    // A node in use is what the status names, even while routes of an earlier relay-network
    // session are still held.
    if (directMode_) {
      bridge = directNode_.Name;
      exit = directNode_.Address;
    } else if (connected_ && !routes_.Bridges.empty()) {
      bridge = routes_.Bridges.front().Name;
      exit = routes_.Exit.Hostname;
    }
    // Shown to the page: the broker's password stays out of it.
    out = wire::JsonMap{{"bridge", bridge}, {"broker_url", base::redactedURL(cfg_.BrokerURL)}, {"connected", connected_},
                  {"exit", exit},     {"uid", cfg_.UID}};
  }
  // The last probe's answer: the status never waits for the broker.
  out["broker_ok"] = !direct && !brokerURL.empty() && brokerProbe_.reachable(brokerURL);
  return out;
}

// Made on first request and shared by those who ask until endAttempt() takes it away. Ask before
// the attempt ends: a later call gets the event of the next one.
net::EventPtr Exchanger::attemptEnded() {
  std::unique_lock lock(mu_);
  if (!attemptEnded_) attemptEnded_ = net::Event::create(loop_.executor());
  return attemptEnded_;
}

void Exchanger::endAttempt() {
  net::EventPtr ended;
  {
    std::unique_lock lock(mu_);
    ended = std::move(attemptEnded_);
  }
  // Fired with mu_ released, so whatever it wakes can take the lock.
  if (ended) ended->fire();
}

net::EventPtr Exchanger::sessDied() {
  std::shared_ptr<mux::Session> sess;
  {
    std::shared_lock lock(mu_);
    sess = sess_;
  }
  if (sess) return sess->Done();
  // An event that has already fired lets a caller wait on the result without a special case for
  // having no session.
  auto ev = net::Event::create(loop_.executor());
  ev->fire();
  return ev;
}

std::unique_ptr<jrpc::Client> Exchanger::brokerClient() const {
  Config cfg = currentCfg();
  // The mode is read from the same copy as the broker URL, so the two agree even if the
  // configuration changes meanwhile. Callers must expect null.
  if (!cfg.DirectNode.Address.empty()) return nullptr;
  auto client = std::make_unique<jrpc::Client>(cfg.BrokerURL, 30s);
  client->cancelWith(stop_->token());
  return client;
}

}  // namespace core
