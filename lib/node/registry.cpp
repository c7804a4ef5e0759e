/*
 * Holds the process-wide settings behind node dialling: a table from protocol name to transport,
 * and the local address to dial from. Both sit in function-local statics, so they are built on
 * first use whatever the order of static initialisation.
 */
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

std::atomic<std::shared_ptr<const net::BindTarget>>& bindAddress() {
  static std::atomic<std::shared_ptr<const net::BindTarget>> a;
  return a;
}

}  // namespace

void Register(std::string name, TransportPtr transport) { table()[std::move(name)] = std::move(transport); }

base::Result<TransportPtr> For(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  // A name registered with a null transport counts as missing, so callers get a non-null pointer
  // on success.
  if (it == t.end() || !it->second) return base::errorf("node: no transport registered for protocol %q (plug one in)", name);
  return it->second;
}

void SetBindIP(std::optional<net::BindTarget> target) {
  std::shared_ptr<const net::BindTarget> next;
  if (target) next = std::make_shared<const net::BindTarget>(std::move(*target));
  bindAddress().store(std::move(next));
}

std::optional<net::BindTarget> BindIP() {
  auto cur = bindAddress().load();
  if (!cur) return std::nullopt;
  // Returns a copy, so a SetBindIP afterwards does not change a target already handed out.
  return *cur;
}

}  // namespace node
