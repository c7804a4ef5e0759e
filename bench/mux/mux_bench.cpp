// Throughput of the multiplexer over the obfuscated transport over loopback TCP. The bridge
// side (obfs "b" and a listener session) runs on its own network loop thread, the client on
// another, as in a real deployment where the two ends are different processes.
//
//   mux_bench --streams N --mib M [--echo]
// Sends M MiB in total, spread over N streams, from the client to the bridge side (which
// discards it), or, with --echo, through an echoing handler and back. Prints the rate and the
// heap allocations (operator new) per 32 KiB of payload on both ends together.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "lib/obfs/dial.h"

#include "bench/mux/alloc_count.h"

using namespace std::chrono_literals;
using net::Task;
namespace asio = net::asio;

namespace {

struct Options {
  int streams = 1;
  uint64_t mib = 256;
  bool echo = false;
};

Task<> discard(mux::StreamPtr st) {
  std::vector<uint8_t> buf(32768);
  while (!(co_await st->read(buf)).err) {
  }
  co_await st->closeWrite();
  st->close();
}

Task<> echo(mux::StreamPtr st) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await st->read(buf);
    if (r.n && (co_await st->write({buf.data(), r.n})).err) break;
    if (r.err) break;
  }
  co_await st->closeWrite();
  st->close();
}

Task<> serve(std::shared_ptr<net::tcp::acceptor> acc, bool echoMode) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(net::useTuple);
    if (ec) co_return;
    sock.set_option(net::tcp::no_delay(true));
    auto conn = co_await obfs::Accept(std::make_shared<net::TcpStream>(std::move(sock)), 10s);
    if (conn) mux::NewSession(ex, *conn, echoMode ? mux::Handler(echo) : mux::Handler(discard));
  }
}

// One stream: writes `bytes`, half-closes, reads until the end (the echo, or nothing); returns
// the bytes read.
Task<uint64_t> client(mux::StreamPtr st, uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(ex, [](mux::StreamPtr st, uint64_t bytes, std::shared_ptr<bool> done) -> Task<> {
    std::vector<uint8_t> chunk(32768, 0x42);
    for (uint64_t sent = 0; sent < bytes;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
      if ((co_await st->write({chunk.data(), n})).err) break;
      sent += n;
    }
    co_await st->closeWrite();
    *done = true;
  }(st, bytes, done), asio::detached);
  std::vector<uint8_t> buf(32768);
  uint64_t back = 0;
  for (;;) {
    auto r = co_await st->read(buf);
    back += r.n;
    if (r.err) break;
  }
  st->close();
  co_return back;
}

Task<int> run(Options opt, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await obfs::DialWithLocal("127.0.0.1:" + std::to_string(port), std::nullopt, 10s);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    co_return 1;
  }
  auto sess = mux::NewSession(ex, *conn);
  uint64_t total = opt.mib << 20;
  uint64_t per = total / static_cast<uint64_t>(opt.streams);
  auto left = std::make_shared<int>(opt.streams);
  auto echoed = std::make_shared<uint64_t>(0);
  auto all = net::Event::create(ex);
  uint64_t allocs0 = allocationCount();
  auto start = net::Clock::now();
  for (int i = 0; i < opt.streams; ++i) {
    auto st = co_await sess->Open("bench:" + std::to_string(i));
    if (!st) co_return 1;
    asio::co_spawn(ex, client(*st, per), [left, all, echoed](std::exception_ptr, uint64_t back) {
      *echoed += back;
      if (--*left == 0) all->fire();
    });
  }
  co_await all->wait();
  double secs = std::chrono::duration<double>(net::Clock::now() - start).count();
  uint64_t allocs = allocationCount() - allocs0;
  uint64_t sent = per * static_cast<uint64_t>(opt.streams);
  double moved = static_cast<double>(sent);
  // A figure for an echo that did not all come back would be no figure.
  if (opt.echo && *echoed != sent) {
    std::fprintf(stderr, "echo: %llu of %llu bytes came back\n", static_cast<unsigned long long>(*echoed),
                 static_cast<unsigned long long>(sent));
    sess->Close();
    co_return 1;
  }
  double frames = moved / 32768.0 * (opt.echo ? 2 : 1);
  std::printf("%-4s %2d stream(s) %5llu MiB: %8.1f MiB/s  (%.2f s, %.1f allocations per 32 KiB frame)\n",
              opt.echo ? "echo" : "up", opt.streams, static_cast<unsigned long long>(opt.mib),
              moved / secs / (1 << 20), secs, static_cast<double>(allocs) / frames);
  sess->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--streams" && i + 1 < argc) opt.streams = std::atoi(argv[++i]);
    else if (a == "--mib" && i + 1 < argc) opt.mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--echo") opt.echo = true;
    else {
      std::fprintf(stderr, "usage: %s [--streams N] [--mib M] [--echo]\n", argv[0]);
      return 2;
    }
  }
  if (opt.streams < 1) opt.streams = 1;
  net::NetLoop bridgeLoop;
  net::NetLoop clientLoop;
  auto acc = net::listenTcp(bridgeLoop.executor(), "127.0.0.1:0");
  if (!acc) {
    std::fprintf(stderr, "%s\n", acc.error().message().c_str());
    return 1;
  }
  auto shared = std::make_shared<net::tcp::acceptor>(std::move(*acc));
  uint16_t port = shared->local_endpoint().port();
  asio::co_spawn(bridgeLoop.executor(), serve(shared, opt.echo), asio::detached);
  int rc = net::runBlocking(clientLoop.executor(), run(opt, port));
  bridgeLoop.runSync([&] { shared->close(); });
  return rc;
}
