#include "core/connect/connection.h"

#include <cstdlib>

#include "core/settings/build_settings.h"
#include "lib/base/hostport.h"
#include "lib/base/log.h"
#include "lib/net/offload.h"
#include "lib/net/wait_any.h"

namespace core {

using namespace std::chrono_literals;

std::string ipInfoTarget() {
  const char* env = std::getenv("DORVINET_IPINFO_HOST");
  std::string host = env && *env ? env : std::string(settings::kIPInfoHost);
  if (!base::splitHostPort(host)) host += ":80";
  return host;
}

namespace {

// Opens a connection through the node in use and closes it again.
net::Task<base::Error> probeNode(Exchanger& ex, std::string target, net::EventPtr cancel) {
  auto conn = co_await ex.dialDirect(target, cancel);
  if (!conn) co_return conn.error();
  (*conn)->close();
  co_return base::Error();
}

}  // namespace

struct Connection::Attempt {
  net::EventPtr done;
  std::string msg;
};

Connection::Connection(Exchanger& engine, TunMode& tun, SystemProxy& sysproxy, net::NetLoop& loop,
                       net::Executor background)
    : engine_(engine), tun_(tun), sysproxy_(sysproxy), loop_(loop), background_(std::move(background)) {}

bool Connection::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Connection::nodeInUse() const {
  std::lock_guard lock(mu_);
  if (!running_ || !engine_.isDirect() || !engine_.connected()) return {};
  return engine_.directNodeInfo().ID;
}

void Connection::reportChange() {
  if (hooks_.changed) net::asio::post(background_, hooks_.changed);
}

net::Task<std::string> Connection::connect() {
  std::shared_ptr<Attempt> attempt;
  bool joined = false;
  net::EventPtr cancel;
  {
    std::lock_guard lock(mu_);
    if (inflight_) {
      attempt = inflight_;
      joined = true;
    } else {
      attempt = inflight_ = std::make_shared<Attempt>(Attempt{net::Event::create(loop_.executor()), {}});
      // The connection's token (the one in force, or a new one): from here on a disconnect
      // cancels it, which cuts the re-check short, ends the probe or the relay loop, and makes
      // this connect answer "连接已取消".
      if (!cancel_) cancel_ = net::Event::create(loop_.executor());
      cancel = cancel_;
    }
  }
  if (joined) {
    co_await attempt->done->wait();
    co_return attempt->msg;
  }
  std::string msg = co_await runConnect(cancel);
  if (msg.empty()) reportChange();
  {
    std::lock_guard lock(mu_);
    inflight_.reset();
    attempt->msg = msg;
  }
  attempt->done->fire();
  co_return msg;
}

void Connection::dropTokenLocked(const net::EventPtr& cancel) {
  if (cancel_ == cancel) cancel_.reset();
}

net::Task<std::string> Connection::runConnect(net::EventPtr cancel) {
  bool wasRunning;
  {
    std::lock_guard lock(mu_);
    if (cancel->fired()) co_return kConnectCancelled;
    wasRunning = running_;
  }
  if (!wasRunning) {
    if (hooks_.recheck) {
      std::string msg = co_await hooks_.recheck(cancel);
      std::lock_guard lock(mu_);
      if (cancel->fired()) co_return kConnectCancelled;
      if (!msg.empty()) {
        dropTokenLocked(cancel);
        co_return msg;
      }
    }
    bool direct = engine_.isDirect();
    {
      std::lock_guard lock(mu_);
      if (cancel->fired()) co_return kConnectCancelled;
      running_ = true;
    }
    if (direct) {
      auto err = co_await probeNode(engine_, ipInfoTarget(), cancel);
      std::lock_guard lock(mu_);
      if (cancel->fired()) co_return kConnectCancelled;  // the disconnect has undone it all
      if (err) {
        running_ = false;
        dropTokenLocked(cancel);
        engine_.setConnected(false);
        co_return "节点连接失败: " + err.message();
      }
      engine_.setConnected(true);
      co_return std::string();
    }
    net::asio::co_spawn(loop_.executor(), engine_.connectLoop(cancel), net::asio::detached);
  }
  if (!engine_.isDirect() && !engine_.connected()) {
    // The answer waits for the relay loop's attempt to end (at most 12 s); its outcome does not
    // change the answer. A disconnect ends the wait at once.
    std::vector<net::EventPtr> events{engine_.attemptEnded(), cancel};
    if (!engine_.connected()) co_await net::waitAny(std::move(events), 12s);
  }
  co_return cancel->fired() ? kConnectCancelled : std::string();
}

void Connection::abandon() {
  {
    std::lock_guard lock(mu_);
    // Fired in either mode: it ends a probe under way, and a relay loop left from before a node
    // was chosen.
    if (cancel_) cancel_->fire();
    cancel_.reset();
    running_ = false;
  }
  if (engine_.isDirect())
    engine_.setConnected(false);
  else
    engine_.dropSession();
}

void Connection::disconnectNow() {
  abandon();
  (void)sysproxy_.clear();
  tun_.stop();
  reportChange();
}

}  // namespace core
