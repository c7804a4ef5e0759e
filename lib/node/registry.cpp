#include <atomic>
#include <map>

#include "lib/base/format.h"
#include "lib/node/transport.h"
#include "lib/node/vmess_transport.h"

namespace node {

namespace {

using Table = std::map<std::string, TransportPtr, std::less<>>;

// Filled on first use, which is during start-up; written only by Register, then read-only.
Table& table() {
  static Table t{{"vmess", std::make_shared<VMessTransport>()}};
  return t;
}

std::atomic<std::shared_ptr<const net::asio::ip::address>>& bindAddress() {
  static std::atomic<std::shared_ptr<const net::asio::ip::address>> a;
  return a;
}

}  // namespace

void Register(std::string name, TransportPtr transport) { table()[std::move(name)] = std::move(transport); }

base::Result<TransportPtr> For(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end() || !it->second) return base::errorf("node: no transport registered for protocol %q (plug one in)", name);
  return it->second;
}

void SetBindIP(std::optional<net::asio::ip::address> ip) {
  std::shared_ptr<const net::asio::ip::address> next;
  if (ip) next = std::make_shared<const net::asio::ip::address>(*ip);
  bindAddress().store(std::move(next));
}

std::optional<net::asio::ip::address> BindIP() {
  auto cur = bindAddress().load();
  if (!cur) return std::nullopt;
  return *cur;
}

}  // namespace node
