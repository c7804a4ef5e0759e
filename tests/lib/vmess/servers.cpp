/*
 * Echoes TCP connections for the tests, one coroutine for each connection. start() binds and
 * spawns acceptLoop, which spawns an echo for every accepted socket; all of them count into one
 * shared EchoStats. stop() closes just the acceptor, so the pending accept fails and the loop
 * ends, while open connections run on until a read or write ends them.
 */
#include "tests/lib/vmess/servers.h"

namespace vmesstest {

namespace {

net::Task<> echo(std::shared_ptr<net::TcpStream> s, std::shared_ptr<EchoStats> stats) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->read(buf);
    // Data goes before the error, so bytes that arrive together with EOF are still echoed ahead of
    // the half-close.
    if (r.n > 0) {
      stats->bytes += r.n;
      auto w = co_await s->write({buf.data(), r.n});
      if (w.err) break;
    }
    if (r.err) {
      if (r.err.is(net::errEOF())) {
        ++stats->sawEOF;
        co_await s->closeWrite();
      }
      break;
    }
  }
  s->close();
}

net::Task<> acceptLoop(net::tcp::acceptor* acc, std::shared_ptr<EchoStats> stats) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(net::useTuple);
    if (ec) co_return;
    ++stats->accepted;
    net::asio::co_spawn(acc->get_executor(), echo(std::make_shared<net::TcpStream>(std::move(sock)), stats),
                        net::asio::detached);
  }
}

}  // namespace

// port_ must read the member acc_, declared before it, since the parameter has been moved from by
// then.
echoServer::echoServer(net::tcp::acceptor acc, std::string host)
    : acc_(std::move(acc)), host_(std::move(host)), port_(acc_.local_endpoint().port()) {}

std::shared_ptr<echoServer> echoServer::start(net::Executor ex, const std::string& host) {
  std::string bind = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
  auto acc = net::listenTcp(ex, bind);
  if (!acc) return nullptr;
  auto srv = std::shared_ptr<echoServer>(new echoServer(std::move(*acc), host));
  net::asio::co_spawn(ex, acceptLoop(&srv->acc_, srv->stats_), net::asio::detached);
  return srv;
}

std::string echoServer::addr() const {
  return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void echoServer::stop() {
  boost::system::error_code ignored;
  acc_.close(ignored);
}

}  // namespace vmesstest
