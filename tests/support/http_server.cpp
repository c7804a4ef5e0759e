/*
 * Serves HTTP/1.1 with coroutines on a network loop of the server's own. The constructor opens the
 * listening socket and starts acceptLoop(), which spawns one serve() per connection. serve() reads
 * a request, hands a plain copy of it to the handler and writes the reply, and repeats this while
 * the connection is kept alive. The destructor closes the acceptor on the loop before it stops the
 * loop.
 */
#include "tests/support/http_server.h"

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <thread>

#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
using net::asio::ip::tcp;

struct HttpServer::Impl {
  Handler handler;
  net::NetLoop loop;
  // Declared after the loop, so it is destroyed first: the acceptor works on the loop's executor.
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  // Atomic because the loop thread raises it while requestCount() may be called from another
  // thread.
  std::atomic<size_t> requests{0};
  bool stopping = false;  // loop thread only

  net::Task<> serve(tcp::socket sock) {
    boost::system::error_code pec;
    // Read before the socket is moved into the stream. If the address cannot be had, the
    // connection is still served and the request's peer stays empty.
    const auto peer = sock.remote_endpoint(pec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      // A parser takes a single message, so each round needs a new one. The buffer stays outside
      // the loop because it may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      // Beast stops at 1 MiB by default; tests upload more than that through the client.
      parser.body_limit(std::uint64_t{1} << 30);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, net::useTuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      ++requests;
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // "/x?n=2" gives "/x"; without a '?' find() returns npos and the whole target is kept.
      r.path = r.target.substr(0, r.target.find('?'));
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps its last value.
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      if (!pec) r.peer = peer.address().to_string();
      HttpReply reply = handler(r);
      if (reply.delay.count() > 0) {
        if (!co_await net::sleepFor(reply.delay)) co_return;
      }
      if (reply.hangUp) co_return;
      if (reply.truncate) {
        // Written by hand because prepare_payload() would announce the length really sent. A body
        // of 10 bytes is announced as 10 and cut to 5; the reply's extra headers are left out
        // here.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nContent-Type: " + reply.contentType +
                           "\r\nConnection: close\r\n\r\n" + reply.body.substr(0, reply.body.size() / 2);
        co_await net::asio::async_write(stream.socket(), net::asio::buffer(head), net::useTuple);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.contentType);
      // set() replaces a field of the same name, so a reply can override its content type here,
      // and of two equal names the last one remains.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to come after the body is in place.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, net::useTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  net::Task<> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(net::useTuple);
      // A connection accepted just before the server closed may resume this loop after the
      // acceptor is gone: look at nothing of the server then.
      if (ec || stopping) co_return;
      net::asio::co_spawn(loop.executor(), serve(std::move(sock)), net::asio::detached);
    }
  }
};

HttpServer::HttpServer(Handler handler, const std::string& listenAddr) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto acc = net::listenTcp(impl_->loop.executor(), listenAddr);
  if (!acc) throw std::runtime_error(acc.error().message());
  impl_->acceptor = std::make_unique<tcp::acceptor>(std::move(*acc));
  // Asked from the socket, since with port 0 in the address the system picks the number.
  impl_->port = impl_->acceptor->local_endpoint().port();
  net::asio::co_spawn(impl_->loop.executor(), impl_->acceptLoop(), net::asio::detached);
}

HttpServer::~HttpServer() {
  // The flag and the acceptor belong to the loop thread, so both are changed there.
  impl_->loop.runSync([&] {
    impl_->stopping = true;
    impl_->acceptor->close();
  });
  impl_->loop.stop();
}

uint16_t HttpServer::port() const { return impl_->port; }
std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
size_t HttpServer::requestCount() const { return impl_->requests.load(); }

HttpReply jsonReply(const std::string& body, int status) {
  HttpReply r;
  r.status = status;
  r.contentType = "application/json";
  r.body = body;
  return r;
}

HttpReply replyJson(const wire::Json& body, int status) { return jsonReply(body.dump(), status); }

HttpReply textReply(int status, const std::string& body) {
  HttpReply r;
  r.status = status;
  r.body = body;
  return r;
}

}  // namespace testsupport
