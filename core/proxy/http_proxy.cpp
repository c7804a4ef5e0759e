#include "core/proxy/accept.h"
#include "core/proxy/http_head.h"
#include "core/proxy/proxy.h"

namespace core {

namespace {

net::Task<bool> writeText(net::Stream& s, std::string_view text) {
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  co_return !(co_await s.write(raw)).err;
}

// Writes the bytes to the upstream, counting them as sent up; false when the write failed.
net::Task<bool> sendUp(Upstream& up, std::string_view bytes, Stats& st) {
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if ((co_await up.Write(raw)).err) co_return false;
  st.up.fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
  co_return true;
}

// A CONNECT request: the tunnel opens once the client has its 200 and the bytes that came with
// the head are on their way.
net::Task<> tunnel(net::StreamPtr client, const HTTPHead& head, Exchanger& ex, Stats& st) {
  std::string target = connectTarget(head.target);
  auto up = co_await ex.route(targetHost(target), target);  // closed on every way out
  if (!up) {
    co_await writeText(*client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    co_return;
  }
  st.nconns.fetch_add(1, std::memory_order_relaxed);
  if (!co_await writeText(*client, "HTTP/1.1 200 Connection Established\r\n\r\n")) co_return;
  if (!head.afterHead().empty()) {
    if (!co_await sendUp(*up, head.afterHead(), st)) co_return;
  }
  co_await up->relay(client, st);
}

// An absolute-form request: forwarded in origin form as HTTP/1.1 with the rest of what was read;
// everything after it goes to the same server unchanged.
net::Task<> forward(net::StreamPtr client, const HTTPHead& head, Exchanger& ex, Stats& st) {
  std::string authority = absoluteTarget(head.target);
  if (authority.empty()) {
    co_await writeText(*client, "HTTP/1.1 400 Bad Request\r\n\r\n");
    co_return;
  }
  auto up = co_await ex.route(targetHost(authority), authority);  // closed on every way out
  if (!up) {
    co_await writeText(*client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    co_return;
  }
  st.nconns.fetch_add(1, std::memory_order_relaxed);
  std::string request = head.method + " " + originOf(head.target) + " HTTP/1.1\r\n";
  request += head.afterRequestLine();
  if (!co_await sendUp(*up, request, st)) co_return;
  co_await up->relay(client, st);
}

}  // namespace

net::Task<> httpHandleConn(net::StreamPtr client, Exchanger& ex, Stats& st) {
  net::Owned tracked(client, ex.clients());    // closed on every way out
  auto head = co_await readHTTPHead(*client);  // no reply when it fails
  if (!head) co_return;
  if (head->method == "CONNECT")
    co_await tunnel(client, *head, ex, st);
  else
    co_await forward(client, *head, ex, st);
}

net::Task<> serveHTTPProxy(std::shared_ptr<net::tcp::acceptor> listener, Exchanger& ex, Stats& st) {
  return acceptLoop(std::move(listener), &httpHandleConn, ex, st);
}

}  // namespace core
