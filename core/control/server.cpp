#include "core/control/server.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <set>

#include "core/control/guard.h"
#include "lib/base/format.h"
#include "lib/net/event.h"

namespace core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using net::tcp;
using namespace std::chrono_literals;

const base::Error& ControlServer::errServerClosed() {
  static const base::Error e = base::Error::make("http: Server closed");
  return e;
}

struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
  net::NetLoop& loop;
  Dispatch dispatch;
  std::optional<tcp::acceptor> acceptor;
  std::set<tcp::socket*> open;  // loop-confined
  std::atomic<bool> closed{false};

  Impl(net::NetLoop& l, Dispatch d) : loop(l), dispatch(std::move(d)) {}

  static Request toRequest(const http::request<http::string_body>& msg, bool tooLarge) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = msg.body();
    r.bodyTooLarge = tooLarge;
    return r;
  }

  // Marks the request cancelled when the client hangs up while its handler runs. Data from the
  // client (a pipelined request) just ends the watch; it stays in the socket for the next read.
  static net::Task<> watchHangUp(std::shared_ptr<beast::tcp_stream> stream, net::EventPtr cancel) {
    auto [ec] = co_await stream->socket().async_wait(tcp::socket::wait_read, net::useTuple);
    if (ec) co_return;
    char byte;
    ssize_t n = ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) cancel->fire();
  }

  // The reply as built, or the process-lifetime bytes it names, sent without a copy.
  static net::Task<beast::error_code> writeReply(beast::tcp_stream& stream, Reply rep, unsigned version,
                                                 bool keepAlive) {
    auto fill = [&](auto& res) {
      for (const auto& [k, v] : rep.headers) res.set(k, v);
      res.keep_alive(keepAlive);
    };
    if (!rep.staticBody.empty()) {
      http::response<http::span_body<const char>> res{static_cast<http::status>(rep.status), version};
      fill(res);
      res.body() = {rep.staticBody.data(), rep.staticBody.size()};
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, net::useTuple);
      co_return ec;
    }
    http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
    fill(res);
    res.body() = std::move(rep.body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, net::useTuple);
    co_return ec;
  }

  net::Task<> session(tcp::socket sock) {
    auto self = shared_from_this();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    tcp::socket* key = &stream->socket();
    open.insert(key);
    beast::flat_buffer buf;
    while (!closed) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      // Bodies up to 1 MiB are read whole (a longer one ends the connection); on "/v1/" paths
      // a body above kMaxControlBody is then refused by the endpoint's decoding. Reading the
      // rest rather than closing at once lets the client finish sending and see the reply.
      parser.body_limit(1u << 20);
      stream->expires_after(10s);  // header read timeout
      auto [hec, hn] = co_await http::async_read_header(*stream, buf, parser, net::useTuple);
      if (hec) break;
      stream->expires_never();
      bool tooLarge = false;
      if (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(*stream, buf, parser, net::useTuple);
        if (bec == http::error::body_limit)
          tooLarge = true;  // the handler sees a body it cannot decode; the rest is not read
        else if (bec)
          break;
      }
      bool v1 = std::string_view(parser.get().target().data(), parser.get().target().size()).rfind("/v1/", 0) == 0;
      if (v1 && parser.get().body().size() > kMaxControlBody) {
        parser.get().body().resize(kMaxControlBody);
        tooLarge = true;
      }
      Request req = toRequest(parser.get(), tooLarge);
      req.cancel = net::Event::create(loop.executor());
      bool keepAlive = parser.get().keep_alive() && parser.is_done();
      unsigned version = parser.get().version();

      asio::co_spawn(loop.executor(), watchHangUp(stream, req.cancel), asio::detached);
      Reply rep = co_await dispatch(std::move(req));
      beast::error_code ignored;
      stream->socket().cancel(ignored);  // ends the watch
      if (closed) break;

      auto wec = co_await writeReply(*stream, std::move(rep), version, keepAlive);
      if (wec || !keepAlive) break;
    }
    open.erase(key);
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  }

  net::Task<> acceptLoop(std::function<void(base::Error)> done) {
    auto self = shared_from_this();
    base::Error outcome;
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(net::useTuple);
      if (ec) {
        if (closed) {
          outcome = errServerClosed();
          break;
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_descriptors) {
          co_await net::sleepFor(5ms);  // a passing shortage; keep serving
          continue;
        }
        outcome = base::Error::fromCode(ec);
        break;
      }
      asio::co_spawn(loop.executor(), session(std::move(sock)), asio::detached);
    }
    if (done) done(outcome);
  }
};

ControlServer::ControlServer(net::NetLoop& loop, Dispatch dispatch)
    : impl_(std::make_shared<Impl>(loop, std::move(dispatch))) {}

ControlServer::~ControlServer() { close(); }

void ControlServer::serve(tcp::acceptor listener, std::function<void(base::Error)> done) {
  impl_->loop.runSync([&] {
    impl_->acceptor.emplace(std::move(listener));
    asio::co_spawn(impl_->loop.executor(), impl_->acceptLoop(std::move(done)), asio::detached);
  });
}

base::Error ControlServer::close() {
  base::Error result;
  // Once closed, the loop is not needed (it may have finished already at shut-down).
  if (impl_->closed.load()) return result;
  impl_->loop.runSync([&] {
    if (impl_->closed.exchange(true)) return;
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    if (ec) result = base::Error::fromCode(ec);
    for (tcp::socket* s : impl_->open) {
      beast::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  });
  return result;
}

}  // namespace core
