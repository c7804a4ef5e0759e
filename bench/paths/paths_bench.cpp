// Traffic through the whole client on its two far ways, with real peers on loopback:
//   node:  SOCKS5 -> client -> VMess (aes-128-gcm) -> v2ray -> sink
//   relay: SOCKS5 -> client -> mux over obfs -> bridge/exit stand-in -> sink
// Prints throughput (one connection; and 64 streams at once for the relay network) and the
// client's CPU time per GiB moved.
//   paths_bench [MIB]   (default 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/json.h"
#include "tests/support/bridge_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/client_process.h"
#include "tests/support/ports.h"
#include "tests/support/proc_stats.h"
#include "tests/support/v2ray_server.h"

namespace {

using testsupport::cpuSeconds;

using Clock = std::chrono::steady_clock;

using testsupport::loopbackSockaddr;

// A TCP sink on loopback: reads and drops everything, counting the bytes.
class Sink {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket is already listening when the constructor returns, so port() can be handed to the peers
  // at once.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopbackSockaddr(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Each connection gets its own thread, so the 64 relay streams are drained side by side.
        // The thread adds to bytes_ through this, so the Sink has to outlive its connections.
        std::thread([this, c] {
          std::vector<char> buf(1 << 16);
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) bytes_ += n;
          ::close(c);
        }).detach();
      }
    });
  }
  // On Linux, shutdown on a listening socket wakes the blocked accept4 with an error, which ends
  // the accept thread. Closing the descriptor alone would not wake it, and the join would hang.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int64_t bytes() const { return bytes_.load(); }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  // Atomic because the connection threads add to it while run() polls it.
  std::atomic<int64_t> bytes_{0};
};

// A SOCKS5 connection through the client to a name that only the far side resolves.
int socksConnect(const std::string& socksAddr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopbackSockaddr(static_cast<uint16_t>(std::stoi(socksAddr.substr(socksAddr.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect to the proxy");
  std::string host = "bench.example.com";
  // The greeting and the CONNECT request go out in one write: version 5 with one method, no
  // authentication, then a connect to a domain name, its length byte, the name and port 80 (00
  // 50). The explicit lengths 7 and 2 are needed because both literals contain zero bytes. With
  // the 17-character name the request is 27 bytes.
  std::string req = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(host.size()) + host +
                    std::string("\x00\x50", 2);
  // Two bytes answer the greeting and ten answer the CONNECT with an IPv4 address; rep[3] is the
  // reply code, 0 for success. The two answers may arrive separately, hence MSG_WAITALL.
  char rep[12];
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
      ::recv(fd, rep, sizeof rep, MSG_WAITALL) != 12 || rep[3] != 0)
    throw std::runtime_error("SOCKS5 CONNECT refused");
  return fd;
}

void sendBytes(int fd, int64_t total) {
  std::vector<char> buf(1 << 16, 'x');
  for (int64_t left = total; left > 0;) {
    // A write may accept only part of the buffer, so the count goes down by what was taken.
    ssize_t n = ::write(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n <= 0) throw std::runtime_error("write through the proxy failed");
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
}

// Sends `total` bytes over `streams` connections at once; waits until the sink has them all.
void run(const char* name, testsupport::ClientProcess& client, Sink& sink, int64_t total, int streams) {
  // The sink's counter is never reset, so each run measures from its own starting value. At the
  // default size the third run starts with 2 GiB already counted.
  int64_t before = sink.bytes();
  double cpu0 = cpuSeconds(client.proc().pid());
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&, i] {
      int fd = socksConnect(client.socksAddr());
      // The first stream also carries the remainder, so the shares add up to exactly total: 100
      // bytes over 64 streams would be 37 for the first and 1 for each of the other 63.
      sendBytes(fd, total / streams + (i == 0 ? total % streams : 0));
      char b;
      while (::read(fd, &b, 1) > 0) {
      }
      ::close(fd);
    });
  }
  // A finished sender does not prove delivery, as bytes may still be on their way through the
  // client. The clock therefore stops only once the sink has counted them all, give or take the 5
  // ms poll.
  for (auto& t : senders) t.join();
  while (sink.bytes() - before < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds(client.proc().pid()) - cpu0;
  double gib = static_cast<double>(total) / (1 << 30);
  std::printf("%-34s %8.0f MiB/s   client CPU %.2f s/GiB\n", name, static_cast<double>(total) / (1 << 20) / secs,
              cpu / gib);
}

void expectOK(const httpc::Response& r, const char* what) {
  if (r.body.find("\"ok\":true") == std::string::npos) throw std::runtime_error(std::string(what) + ": " + r.body);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int64_t total = (argc > 1 ? std::stoll(argv[1]) : 1024) << 20;
    // Shared by both ways and declared before them, so it is destroyed after the clients and
    // servers that connect to it.
    Sink sink;
    std::string sinkAddr = "127.0.0.1:" + std::to_string(sink.port());
    {
      testsupport::V2RayServer v2ray(testsupport::V2RayOptions{.redirect = sinkAddr});
      testsupport::BrokerStandin broker;
      broker.addUser(7, "s");
      broker.setNodes({v2ray.aeadNode("bench")});
      testsupport::ClientOptions o;
      o.brokerURL = broker.url();
      o.extraConfig = R"("uid":7,"secret":"s")";
      o.env = {{"DORVINET_IPINFO_HOST", "probe.example.com"}};
      testsupport::ClientProcess client(o);
      expectOK(client.post("/v1/select_node", R"({"id":"bench"})"), "select node");
      expectOK(client.post("/v1/connect"), "connect");
      run("node (VMess aes-128-gcm), 1 conn", client, sink, total, 1);
    }
    {
      testsupport::BridgeStandin::Options bo;
      bo.redirect = sinkAddr;
      testsupport::BridgeStandin bridge(bo);
      testsupport::BrokerStandin broker;
      broker.addUser(7, "s");
      broker.grantOneBridge("exit.bench", "b", bridge.addr());
      testsupport::ClientOptions o;
      o.brokerURL = broker.url();
      o.extraConfig = R"("uid":7,"secret":"s","selected_node":"")";
      testsupport::ClientProcess client(o);
      expectOK(client.post("/v1/connect"), "connect");
      run("relay network, 1 stream", client, sink, total, 1);
      // Reuses the connected client of the run before; its CPU time is a difference of two
      // samples, so the earlier stream is not counted again.
      run("relay network, 64 streams", client, sink, total, 64);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paths bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
