// Load generators for the local proxies (ours and the peers we compare against), each with its
// own loopback far side:
//   proxy_bench throughput --proxy none|socks5://ADDR [--mib N]
//       one connection sends N MiB (default 4096) to a sink; prints MiB/s.
//   proxy_bench rate --proxy socks5://ADDR|http://ADDR [--clients 64] [--seconds 5] [--size 1024]
//       each client loops: connect through the proxy, send SIZE bytes, read SIZE bytes back,
//       read to the end; prints completed connections per second.
//   proxy_bench idle --proxy socks5://ADDR --pid PID [--conns 1000]
//       opens CONNS relayed connections, one byte each way, and holds them; prints the proxy
//       process's resident memory before, during and after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "tests/support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- command line ----------------------------------------------------------------------------

struct Args {
  std::string mode;
  // Keyed by the option's name without its dashes; a repeated option keeps the last value.
  std::map<std::string, std::string> opts;
  std::string get(const std::string& k, const std::string& def) const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
  }
  // A value that does not start with a number makes stol throw, which main reports with exit code
  // 2.
  long num(const std::string& k, long def) const { return std::stol(get(k, std::to_string(def))); }
};

Args parseArgs(int argc, char** argv) {
  Args a;
  if (argc < 2) throw std::runtime_error("usage: proxy_bench throughput|rate|idle --proxy ...");
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    if (k.rfind("--", 0) != 0) throw std::runtime_error("bad option " + k);
    a.opts[k.substr(2)] = argv[i + 1];
  }
  return a;
}

struct Proxy {
  enum Kind { None, Socks5, HttpConnect } kind = None;
  std::string addr;  // "127.0.0.1:PORT"
};

Proxy parseProxy(const std::string& text) {
  // An empty Proxy keeps the default kind None, which means connecting straight to the target.
  if (text == "none") return {};
  if (text.rfind("socks5://", 0) == 0) return {Proxy::Socks5, text.substr(9)};
  if (text.rfind("http://", 0) == 0) return {Proxy::HttpConnect, text.substr(7)};
  throw std::runtime_error("bad --proxy " + text);
}

// ---- blocking sockets ------------------------------------------------------------------------

using testsupport::loopbackSockaddr;

// Only the port is taken from the address. The callers dial loopback whatever host is written
// before the colon.
uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// The kernel completes connections into the backlog before anyone accepts them. idle() relies on
// this: one thread first connects and then calls accept4.
int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopbackSockaddr(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0)
    throw std::runtime_error("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopbackSockaddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  // Without Nagle's delay, handshakes and the single bytes of idle() leave at once instead of
  // waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that can be thrown, where
    // the default SIGPIPE would end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void recvAll(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    // An end of stream before n bytes have come is a failure too, so a return means the buffer is
    // full.
    if (r <= 0) throw std::runtime_error("recv failed");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::string socksConnectRequest(uint16_t port) {
  std::string req = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

// Opens a connection to 127.0.0.1:target through the proxy (or directly), blocking.
int openThrough(const Proxy& proxy, uint16_t target) {
  if (proxy.kind == Proxy::None) return dialLoopback(target);
  int fd = dialLoopback(portOf(proxy.addr));
  if (proxy.kind == Proxy::Socks5) {
    auto req = socksConnectRequest(target);
    sendAll(fd, req.data(), req.size());
    char reply[12];
    // Exactly 12 bytes, the 2-byte method answer and the 10-byte reply with an IPv4 address, so
    // that relayed data stays in the socket for the caller. Byte 1 is the chosen method and byte 3
    // the reply code; both must be 0.
    recvAll(fd, reply, 12);
    if (reply[0] != 5 || reply[1] != 0 || reply[3] != 0) throw std::runtime_error("socks5 refused");
  } else {
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(target) + "\r\n\r\n";
    sendAll(fd, req.data(), req.size());
    std::string head;
    char c;
    // Reading byte by byte stops right after the blank line and takes nothing of the relayed
    // stream. The size test comes first because size() - 4 would wrap around on a shorter head.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      recvAll(fd, &c, 1);
      head.push_back(c);
    }
    if (head.find(" 200 ") == std::string::npos) throw std::runtime_error("CONNECT refused: " + head);
  }
  return fd;
}

// ---- throughput ------------------------------------------------------------------------------

int throughput(const Args& args) {
  Proxy proxy = parseProxy(args.get("proxy", "none"));
  const uint64_t total = static_cast<uint64_t>(args.num("mib", 4096)) << 20;
  const size_t chunk = 256 * 1024;
  uint16_t port;
  int ln = listenLoopback(&port);
  std::atomic<uint64_t> received{0};
  std::thread sink([&] {
    int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buf(chunk);
    // Counted in a local and published once at the end, so the receive loop does no atomic work.
    uint64_t got = 0;
    for (;;) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    received = got;
    ::close(fd);
  });
  int fd = openThrough(proxy, port);
  std::vector<char> data(chunk);
  // 131 is odd, so the low byte runs through all 256 values before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  // Started after the proxy's handshake, so the figure covers the transfer alone.
  auto start = Clock::now();
  for (uint64_t sent = 0; sent < total; sent += chunk) sendAll(fd, data.data(), std::min<uint64_t>(chunk, total - sent));
  ::shutdown(fd, SHUT_WR);
  // The half-close before this is what ends the sink's receive loop; without it the join would
  // wait forever. Stopping the clock after the join includes the time until the last byte has
  // arrived, not just until it was queued.
  sink.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::close(ln);
  // A transfer that lost bytes yields exit code 1 and no rate.
  if (received != total) {
    std::fprintf(stderr, "throughput: the sink got %llu of %llu bytes\n", (unsigned long long)received.load(),
                 (unsigned long long)total);
    return 1;
  }
  std::printf("throughput mib=%llu seconds=%.3f mib_per_s=%.1f\n", (unsigned long long)(total >> 20), secs,
              static_cast<double>(total >> 20) / secs);
  return 0;
}

// ---- connection rate -------------------------------------------------------------------------

struct RateState {
  // Once the clients run, this state is touched only on the loop's single thread, so the counters
  // need no lock or atomic.
  Proxy proxy;
  uint16_t target = 0;
  size_t size = 1024;
  // Exchanges that finish before measureFrom are warm-up and are not counted; clients start no new
  // exchange once end is reached.
  Clock::time_point measureFrom, end;
  uint64_t done = 0, failed = 0;
};

// Takes the socket by value, so the coroutine owns it and every return closes it. The half-close
// after the echo gives exchange() the end of stream it waits for.
net::Task<> serveOne(net::tcp::socket sock, size_t size) {
  std::vector<uint8_t> buf(size);
  auto [rec, rn] = co_await net::asio::async_read(sock, net::asio::buffer(buf), net::useTuple);
  if (rec) co_return;
  auto [wec, wn] = co_await net::asio::async_write(sock, net::asio::buffer(buf), net::useTuple);
  if (wec) co_return;
  boost::system::error_code ignored;
  sock.shutdown(net::tcp::socket::shutdown_send, ignored);
  // Wait for the other side to finish too, so the far side never resets a connection.
  uint8_t byte;
  co_await sock.async_read_some(net::asio::buffer(&byte, 1), net::useTuple);
}

// Holding the acceptor by shared_ptr keeps it alive while the coroutine is suspended. Each
// connection gets its own coroutine, so a slow one does not delay the next accept.
net::Task<> acceptLoop(std::shared_ptr<net::tcp::acceptor> acc, size_t size) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(net::useTuple);
    if (ec) co_return;
    net::asio::co_spawn(acc->get_executor(), serveOne(std::move(sock), size), net::asio::detached);
  }
}

// One exchange through the proxy; false on any failure.
net::Task<bool> exchange(RateState* st) {
  auto ex = co_await net::asio::this_coro::executor;
  net::tcp::socket sock(ex);
  uint16_t port = st->proxy.kind == Proxy::None ? st->target : portOf(st->proxy.addr);
  auto [cec] = co_await sock.async_connect(net::tcp::endpoint(net::asio::ip::address_v4::loopback(), port), net::useTuple);
  if (cec) co_return false;
  sock.set_option(net::tcp::no_delay(true));
  // The buffer also receives the proxy's replies, up to 512 bytes per read, so it has that size
  // even when --size is smaller. The payload transfers below still use st->size.
  std::vector<uint8_t> buf(std::max<size_t>(st->size, 512));
  if (st->proxy.kind == Proxy::Socks5) {
    auto req = socksConnectRequest(st->target);
    auto [wec, wn] = co_await net::asio::async_write(sock, net::asio::buffer(req), net::useTuple);
    if (wec) co_return false;
    auto [rec, rn] = co_await net::asio::async_read(sock, net::asio::buffer(buf.data(), 12), net::useTuple);
    if (rec || buf[1] != 0 || buf[3] != 0) co_return false;
  } else if (st->proxy.kind == Proxy::HttpConnect) {
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(st->target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(st->target) + "\r\n\r\n";
    auto [wec, wn] = co_await net::asio::async_write(sock, net::asio::buffer(req), net::useTuple);
    if (wec) co_return false;
    // The reply head; nothing can follow it before the request is sent, so reading ahead is safe.
    std::string head;
    // The head can arrive in pieces. Searching the collected text finds the blank line even when
    // it is split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [rec, rn] = co_await sock.async_read_some(net::asio::buffer(buf.data(), 512), net::useTuple);
      if (rec) co_return false;
      head.append(reinterpret_cast<const char*>(buf.data()), rn);
    }
    if (head.find(" 200 ") == std::string::npos) co_return false;
  }
  auto [wec, wn] = co_await net::asio::async_write(sock, net::asio::buffer(buf.data(), st->size), net::useTuple);
  if (wec) co_return false;
  // Only the number of bytes is checked; the echoed content is not compared.
  auto [rec, rn] = co_await net::asio::async_read(sock, net::asio::buffer(buf.data(), st->size), net::useTuple);
  if (rec) co_return false;
  // Read to the end: the far side finishes first, the proxy passes that on.
  auto [eec, en] = co_await sock.async_read_some(net::asio::buffer(buf.data(), 1), net::useTuple);
  // Success needs a clean end of stream: an extra byte, or a reset by the proxy, counts as a
  // failure.
  co_return eec == net::asio::error::eof;
}

net::Task<> clientLoop(RateState* st) {
  while (Clock::now() < st->end) {
    bool ok = co_await exchange(st);
    // With --seconds 5 the window runs from 0.5 s to 5.5 s. A result at 0.4 s is dropped, a
    // success at 5.6 s is not counted, but a failure at 5.6 s still is, so an exchange that breaks
    // late shows up.
    if (Clock::now() < st->measureFrom) continue;
    if (ok && Clock::now() <= st->end)
      ++st->done;
    else if (!ok)
      ++st->failed;
  }
}

int rate(const Args& args) {
  RateState st;
  st.proxy = parseProxy(args.get("proxy", "none"));
  st.size = static_cast<size_t>(args.num("size", 1024));
  long clients = args.num("clients", 64);
  double seconds = static_cast<double>(args.num("seconds", 5));
  // Declared after st and so destroyed before it, since the client coroutines hold a pointer to
  // st.
  net::NetLoop loop;  // one thread: the far side and all clients
  std::atomic<int> finished{0};
  loop.runSync([&] {
    auto acc = std::make_shared<net::tcp::acceptor>(std::move(*net::listenTcp(loop.executor(), "127.0.0.1:0")));
    // The port and both times have to be set before the first client is spawned, because a client
    // reads them as soon as it runs.
    st.target = acc->local_endpoint().port();
    auto now = Clock::now();
    st.measureFrom = now + 500ms;
    st.end = st.measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    net::asio::co_spawn(loop.executor(), acceptLoop(acc, st.size), net::asio::detached);
    for (long i = 0; i < clients; ++i)
      net::asio::co_spawn(loop.executor(), clientLoop(&st), [&finished](std::exception_ptr) { ++finished; });
  });
  while (finished.load() < clients) std::this_thread::sleep_for(50ms);
  uint64_t done = 0, failed = 0;
  // The counters are plain integers owned by the loop's thread, so they are copied there and not
  // read from this one.
  loop.runSync([&] {
    done = st.done;
    failed = st.failed;
  });
  std::printf("rate clients=%ld seconds=%.1f done=%llu failed=%llu conns_per_s=%.0f\n", clients, seconds,
              (unsigned long long)done, (unsigned long long)failed, static_cast<double>(done) / seconds);
  // More than one failure per hundred completed exchanges fails the run. The division is integral:
  // 250 done allow 2 failures, and fewer than 100 done allow none.
  return failed > done / 100 ? 1 : 0;
}

// ---- idle connections ------------------------------------------------------------------------

// One "Name:   N kB" line of /proc/PID/status: VmRSS, or RssAnon (heap and stacks only).
long statusKiB(long pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon in the match keeps a name from matching a longer one that starts the same. stol
  // skips the padding and stops before the unit, so "VmRSS:   5120 kB" gives 5120.
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  throw std::runtime_error("no such process");
}
long rssKiB(long pid) { return statusKiB(pid, "VmRSS"); }

int idle(const Args& args) {
  Proxy proxy = parseProxy(args.get("proxy", "none"));
  // There is no usable default: process 0 has no status file, so leaving out --pid ends in the "no
  // such process" error.
  long pid = args.num("pid", 0);
  long conns = args.num("conns", 1000);
  uint16_t port;
  int ln = listenLoopback(&port);
  // The second round starts from whatever memory the proxy kept after the first, which tells
  // memory that is reused from memory that keeps growing.
  for (int round = 1; round <= 2; ++round) {
    long before = rssKiB(pid), anonBefore = statusKiB(pid, "RssAnon");
    // Both ends live in this process, so 1000 connections need 2000 descriptors here.
    std::vector<int> apps, fars;
    for (long i = 0; i < conns; ++i) {
      int app = openThrough(proxy, port);
      // Connections are opened one at a time, so the one accepted here belongs to the app socket
      // just opened.
      int far = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      char byte = 'x';
      // A byte each way shows that the relay works in both directions before the next connection
      // is opened, so the proxy has really set up all of them when its memory is read.
      sendAll(app, &byte, 1);
      recvAll(far, &byte, 1);
      sendAll(far, &byte, 1);
      recvAll(app, &byte, 1);
      apps.push_back(app);
      fars.push_back(far);
    }
    std::this_thread::sleep_for(1s);
    long during = rssKiB(pid), anonDuring = statusKiB(pid, "RssAnon");
    for (int fd : apps) ::close(fd);
    for (int fd : fars) ::close(fd);
    // The proxy needs time to notice the closed connections and release their memory before the
    // figure after is taken.
    std::this_thread::sleep_for(2s);
    long after = rssKiB(pid);
    // The cost per connection comes from the whole resident size: growing from 20000 to 60000 KiB
    // with 1000 connections prints 40.0.
    std::printf("idle round=%d conns=%ld rss_before_kib=%ld rss_during_kib=%ld rss_after_kib=%ld anon_before_kib=%ld "
                "anon_during_kib=%ld anon_after_kib=%ld kib_per_conn=%.1f\n",
                round, conns, before, during, after, anonBefore, anonDuring, statusKiB(pid, "RssAnon"),
                static_cast<double>(during - before) / static_cast<double>(conns));
  }
  ::close(ln);
  return 0;
}

}  // namespace

// Exit code 0 is a valid measurement, 1 a run whose transfer or failure count was not acceptable,
// and 2 a bad command line or an error thrown on the way.
int main(int argc, char** argv) {
  try {
    Args args = parseArgs(argc, argv);
    if (args.mode == "throughput") return throughput(args);
    if (args.mode == "rate") return rate(args);
    if (args.mode == "idle") return idle(args);
    throw std::runtime_error("unknown mode " + args.mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_bench: %s\n", e.what());
    return 2;
  }
}
