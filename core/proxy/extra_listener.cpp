/*
 * Runs an additional SOCKS5 accept loop that can be started and stopped during the program's life.
 * Callers take mu_ to look at or swap ln_, while the acceptor itself is opened and closed on the
 * network loop through runSync. The accept coroutine shares ownership of the acceptor, and closing
 * it is what ends that coroutine.
 */
#include "core/proxy/extra_listener.h"

#include "core/proxy/proxy.h"
#include "lib/base/hostport.h"
#include "lib/base/log.h"
#include "lib/net/tcp.h"

namespace core {

base::Error validSocks5Addr(const std::string& addr) {
  auto hp = base::splitHostPort(addr);
  if (!hp) return base::Error::make("地址格式应为 127.0.0.1:端口");
  if (hp->host != "127.0.0.1") return base::Error::make("只能使用本机地址 127.0.0.1，避免被局域网访问");
  const std::string& port = hp->port;
  // The five-digit limit keeps the sum below within int, as it can reach 99999 at most. Other
  // text, such as "+1080" or an empty port, leaves value at 0 and so fails the range check.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  int value = 0;
  for (char c : digits ? port : std::string()) value = value * 10 + (c - '0');
  if (value < 1024 || value > 65535) return base::Error::make("端口范围为 1024-65535");
  return {};
}

wire::JsonMap socks5State(const Config& cfg, const ExtraListener& listener) {
  return wire::JsonMap{{"addr", cfg.Socks5Addr}, {"enabled", cfg.Socks5Enabled}, {"running", listener.running()}};
}

bool ExtraListener::running() const {
  std::lock_guard lock(mu_);
  return ln_ != nullptr;
}

base::Error ExtraListener::start(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (ln_) return {};
  base::Error err;
  loop_.runSync([&] {
    auto ln = net::listenTcp(loop_.executor(), addr);
    if (!ln) {
      err = ln.error();
      return;
    }
    ln_ = std::make_shared<net::tcp::acceptor>(std::move(*ln));
    net::asio::co_spawn(loop_.executor(), serveSocks(ln_, engine_, counters_), net::asio::detached);
  });
  if (!err) base::logf("socks5 proxy listening at %s", addr);
  return err;
}

void ExtraListener::stop(bool log) {
  std::lock_guard lock(mu_);
  if (!ln_) return;
  // Emptying ln_ makes running() false and lets a later start() open a new acceptor.
  auto ln = std::move(ln_);
  loop_.runSync([&] {
    boost::system::error_code ignored;
    ln->close(ignored);
  });
  if (log) base::logf("socks5 proxy stopped");
}

}  // namespace core
