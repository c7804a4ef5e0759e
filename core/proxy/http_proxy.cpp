#include <algorithm>
#include <cctype>

#include "core/proxy/accept.h"
#include "core/proxy/proxy.h"

namespace core {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxHead = 131072;
constexpr size_t kReadPiece = 4096;

net::Task<bool> writeText(net::Stream& s, std::string_view text) {
  auto w = co_await s.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return !w.err;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string hostOf(const std::string& target) {
  auto hp = protocol::SplitHostPort(target);
  if (!hp.ok) return {};
  std::string h = hp.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Whether "host:port" text names a port. The colons inside a bracketed IPv6 host do not count:
// "[::1]" alone still needs the default port.
bool hasPort(std::string_view hostport) {
  auto hp = protocol::SplitHostPort(hostport);
  if (!hp.ok) return false;
  return hostport.front() != '[' || hp.host.back() == ']';
}

}  // namespace

std::string hostFromAbsolute(std::string_view, std::string_view target) {
  for (size_t i = target.find("//"); i != std::string_view::npos; i = target.find("//", i + 1)) {
    if (i + 2 >= target.size()) continue;
    auto rest = target.substr(i + 2);
    return std::string(rest.substr(0, rest.find('/')));
  }
  return {};
}

std::string originOf(std::string_view target) {
  auto i = target.find("//");
  if (i == std::string_view::npos || i + 2 >= target.size()) return std::string(target);
  auto slash = target.find('/', i + 2);
  return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
}

std::string connectTarget(std::string_view raw) {
  std::string target = trim(raw);
  if (!hasPort(target)) target += ":443";
  return target;
}

std::string absoluteTarget(std::string_view target) {
  std::string authority = hostFromAbsolute("", target);
  if (authority.empty() || hasPort(authority)) return authority;
  static constexpr std::string_view https = "https://";
  bool secure = target.size() >= https.size() &&
                std::equal(https.begin(), https.end(), target.begin(),
                           [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  return authority + (secure ? ":443" : ":80");
}

net::Task<> httpHandleConn(net::StreamPtr client, exchanger& ex, stats& st) {
  TrackedClient tracked(ex, client);
  client->setReadDeadline(net::Clock::now() + 30s);
  std::string buf;
  size_t headEnd;
  std::vector<uint8_t> piece(kReadPiece);
  for (;;) {
    auto r = co_await client->read(piece);
    size_t searchFrom = buf.size() < 3 ? 0 : buf.size() - 3;  // the end may straddle two pieces
    buf.append(reinterpret_cast<const char*>(piece.data()), r.n);
    headEnd = buf.find("\r\n\r\n", searchFrom);
    if (headEnd != std::string::npos) break;
    if (r.err || buf.size() > kMaxHead) co_return;  // no reply
  }
  client->setReadDeadline(std::nullopt);

  size_t lf = buf.find('\n');
  std::string_view line(buf.data(), lf);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The first two space-separated words.
  auto words = line;
  while (!words.empty() && words.front() == ' ') words.remove_prefix(1);
  auto sp = words.find(' ');
  std::string method(words.substr(0, sp));
  std::string target;
  if (sp != std::string_view::npos) {
    auto rest = words.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    target = std::string(rest.substr(0, rest.find(' ')));
  }

  if (method == "CONNECT") {
    target = connectTarget(target);
    auto up = co_await ex.route(hostOf(target), target);
    if (!up) {
      co_await writeText(*client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      co_return;
    }
    st.nconns.fetch_add(1, std::memory_order_relaxed);
    if (!co_await writeText(*client, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
      up->Close();
      co_return;
    }
    size_t extra = headEnd + 4;
    if (extra < buf.size()) {
      auto w = co_await up->Write({reinterpret_cast<const uint8_t*>(buf.data()) + extra, buf.size() - extra});
      if (w.err) {
        up->Close();
        co_return;
      }
      st.up.fetch_add(static_cast<int64_t>(buf.size() - extra), std::memory_order_relaxed);
    }
    co_await up->relay(client, st);
    up->Close();
    co_return;
  }

  std::string authority = absoluteTarget(target);
  if (authority.empty()) {
    co_await writeText(*client, "HTTP/1.1 400 Bad Request\r\n\r\n");
    co_return;
  }
  auto up = co_await ex.route(hostOf(authority), authority);
  if (!up) {
    co_await writeText(*client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    co_return;
  }
  st.nconns.fetch_add(1, std::memory_order_relaxed);
  std::string forward = method + " " + originOf(target) + " HTTP/1.1\r\n" + buf.substr(lf + 1);
  auto w = co_await up->Write({reinterpret_cast<const uint8_t*>(forward.data()), forward.size()});
  if (w.err) {
    up->Close();
    co_return;
  }
  st.up.fetch_add(static_cast<int64_t>(forward.size()), std::memory_order_relaxed);
  co_await up->relay(client, st);
  up->Close();
}

net::Task<> serveHTTPProxy(std::shared_ptr<net::tcp::acceptor> listener, exchanger& ex, stats& st) {
  return acceptLoop(std::move(listener), &httpHandleConn, ex, st);
}

}  // namespace core
