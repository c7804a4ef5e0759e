#include "core/control/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>

#include "core/control/request_parser.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/net/conn_table.h"
#include "lib/net/event.h"

namespace core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using net::tcp;
using namespace std::chrono_literals;

BASE_FIXED_ERROR(ControlServer::errServerClosed, "http: Server closed")

struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
  net::NetLoop& loop;
  Dispatch dispatch;
  ControlServerLimits limits;
  std::optional<tcp::acceptor> acceptor;
  net::ConnTable open;  // the sessions' connections, for close()
  std::atomic<bool> closed{false};

  Impl(net::NetLoop& l, Dispatch d, ControlServerLimits lim)
      : loop(l), dispatch(std::move(d)), limits(lim), open(l.executor()) {}

  // Marks the request cancelled when the client hangs up while its handler runs. Data from the
  // client (a pipelined request) just ends the watch; it stays in the socket for the next read.
  static net::Task<> watchHangUp(std::shared_ptr<beast::tcp_stream> stream, net::EventPtr cancel) {
    auto [ec] = co_await stream->socket().async_wait(tcp::socket::wait_read, net::useTuple);
    if (ec) co_return;
    char byte;
    ssize_t n = ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel->fire();  // gone, or reset
  }

  // Ends a session's connection: both ways shut down, then closed.
  static void hangUp(tcp::socket& sock) {
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // The reply to a head that could not be read, or nothing when the client went away or was
  // silent (then there is nobody to answer).
  static std::optional<Reply> headRefusal(const beast::error_code& ec) {
    static const auto& httpErrors = make_error_code(http::error::bad_method).category();
    Reply rep;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      writePlainError(rep, 431, "request header fields too large");
      return rep;
    }
    if (ec.category() == httpErrors && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      writePlainError(rep, 400, "bad request");
      return rep;
    }
    return std::nullopt;
  }

  // A reply as built, or the process-lifetime bytes it names, sent without a copy. A reply to
  // HEAD keeps its Content-Length but carries no body: body bytes would be read as the start of
  // the next reply.
  static net::Task<beast::error_code> writeReply(beast::tcp_stream& stream, Reply rep, unsigned version,
                                                 bool keepAlive, bool head = false) {
    auto fill = [&](auto& res) {
      for (const auto& [k, v] : rep.headers) res.set(k, v);
      res.keep_alive(keepAlive);
    };
    if (!rep.staticBody.empty()) {
      http::response<http::span_body<const char>> res{static_cast<http::status>(rep.status), version};
      fill(res);
      res.body() = {rep.staticBody.data(), rep.staticBody.size()};
      res.prepare_payload();
      if (head) res.body() = {};
      auto [ec, n] = co_await http::async_write(stream, res, net::useTuple);
      co_return ec;
    }
    http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
    fill(res);
    res.body() = std::move(rep.body);
    res.prepare_payload();
    if (head) res.body().clear();
    auto [ec, n] = co_await http::async_write(stream, res, net::useTuple);
    co_return ec;
  }

  // Stops sending and drops what the client still sends, for a while, before the connection is
  // closed: closing with unread bytes would reset the connection, and a reset can destroy the
  // reply before the client has read it.
  net::Task<> drainBeforeClose(std::shared_ptr<beast::tcp_stream> stream) {
    static constexpr size_t kMaxDrain = 1 << 20;
    beast::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream->expires_after(limits.lingerTime);
    std::array<char, 16384> sink;
    size_t drained = 0;
    while (drained < kMaxDrain) {
      auto [rec, n] = co_await stream->async_read_some(asio::buffer(sink), net::useTuple);
      if (rec) break;
      drained += n;
    }
  }

  net::Task<> session(tcp::socket sock) {
    auto self = shared_from_this();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    // Where close() finds it; closed on every way out of the session, a fault included.
    net::ConnTable::Entry registered = open.add([stream] { hangUp(stream->socket()); });
    // The buffer holds at most one head's worth of unparsed bytes; that also bounds a chunked
    // body's size lines and trailer.
    beast::flat_buffer buf(limits.maxHeadBytes);
    while (!closed) {
      RequestParser parser(limits.maxHeaderFields);
      parser.header_limit(static_cast<std::uint32_t>(limits.maxHeadBytes));
      stream->expires_after(limits.headTimeout);
      auto [hec, hn] = co_await http::async_read_header(*stream, buf, parser, net::useTuple);
      if (hec) {
        if (auto refusal = headRefusal(hec); refusal && !closed) {
          stream->expires_never();
          auto wec = co_await writeReply(*stream, std::move(*refusal), 11, false);
          if (!wec) co_await drainBeforeClose(stream);
        }
        break;
      }
      Request& req = parser.request();  // the head's fields, whatever a trailer says later
      size_t bodyLimit = req.path.rfind("/v1/", 0) == 0 ? limits.maxControlBodyBytes : limits.maxPageBodyBytes;
      if (!parser.is_done()) {
        auto length = parser.content_length();
        if (length && *length > bodyLimit) {
          req.bodyTooLarge = true;  // none of it is read
        } else {
          parser.body_limit(bodyLimit);
          stream->expires_after(limits.bodyTimeout);
          auto [bec, bn] = co_await http::async_read(*stream, buf, parser, net::useTuple);
          if (bec == http::error::body_limit)
            req.bodyTooLarge = true;  // the handler sees a body it cannot decode; the rest is not read
          else if (bec)
            break;  // stalled, cut short or malformed: no reply
        }
      }
      stream->expires_never();
      bool readToEnd = parser.is_done();
      bool keepAlive = readToEnd && parser.keep_alive();
      unsigned version = parser.version();
      bool head = req.method == "HEAD";
      req.cancel = net::Event::create(loop.executor());

      asio::co_spawn(loop.executor(), watchHangUp(stream, req.cancel), asio::detached);
      Reply rep = co_await dispatch(std::move(req));
      beast::error_code ignored;
      stream->socket().cancel(ignored);  // ends the watch
      if (closed) break;

      auto wec = co_await writeReply(*stream, std::move(rep), version, keepAlive, head);
      if (wec) break;
      if (!readToEnd) {
        co_await drainBeforeClose(stream);
        break;
      }
      if (!keepAlive) break;
    }
  }

  // Where a session's coroutine ends: a fault inside it costs that connection (closed on the way
  // out), never the process.
  static void sessionEnded(std::exception_ptr fault) {
    if (!fault) return;
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      base::logf("control: connection dropped after a fault: %s", e.what());
    } catch (...) {
      base::logf("control: connection dropped after a fault");
    }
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
      asio::co_spawn(loop.executor(), session(std::move(sock)), sessionEnded);
    }
    if (done) done(outcome);
  }
};

ControlServer::ControlServer(net::NetLoop& loop, Dispatch dispatch, ControlServerLimits limits)
    : impl_(std::make_shared<Impl>(loop, std::move(dispatch), limits)) {}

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
    impl_->open.closeAll();
  });
  return result;
}

}  // namespace core
