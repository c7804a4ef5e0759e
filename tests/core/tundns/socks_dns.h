// A DNS query builder and a stand-in for the local SOCKS5 port with a DNS server behind it, for
// the tunnel resolver's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tundns/resolver.h"

namespace dnstest {

using core::DnsMessage;

// A DNS query for `name` (type A) with `id`; `rd` sets recursion desired.
inline DnsMessage query(const std::string& name, uint16_t id, bool rd = true) {
  DnsMessage q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(rd ? 0x01 : 0x00), 0x00,
               0, 1, 0, 0, 0, 0, 0, 0};
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

inline uint16_t idOf(const DnsMessage& m) { return static_cast<uint16_t>(m[0] << 8 | m[1]); }

inline bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The answer `a` with one TXT record of kBigTxt bytes of text added (12 strings of 250 "t").
inline constexpr size_t kBigTxt = 3000;
inline DnsMessage withBigTxt(DnsMessage a) {
  a[7] = 1;                                                // ANCOUNT
  DnsMessage rr = {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60};  // the question's name, TXT, IN, TTL 60
  size_t rdlen = kBigTxt + kBigTxt / 250;
  rr.push_back(static_cast<uint8_t>(rdlen >> 8));
  rr.push_back(static_cast<uint8_t>(rdlen));
  for (size_t i = 0; i < kBigTxt / 250; ++i) {
    rr.push_back(250);
    rr.insert(rr.end(), 250, 't');
  }
  a.insert(a.end(), rr.begin(), rr.end());
  return a;
}

// The local SOCKS5 port and the DNS server behind it in one: it takes a CONNECT, records the
// address asked for, then answers one DNS-over-TCP query itself. The answer is the query with
// the response flag and the RCODE chosen by the query's name ("nx." 3, "fail." 2, else 0); a
// name starting "big" gets a TXT record of 3,000 bytes too.
class SocksDns {
 public:
  SocksDns() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksDns() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  std::vector<uint8_t> lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::atomic<int> refuseWith{0};     // a SOCKS reply code other than 0
  std::atomic<int> shortLength{0};    // answer with this length prefix instead

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    uint8_t greet[3];
    if (!readAll(c, greet, 3)) return;
    uint8_t method[2] = {5, 0};
    if (::write(c, method, 2) != 2) return;
    std::vector<uint8_t> req(4);
    if (!readAll(c, req.data(), 4)) return;
    size_t addrLen = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
    if (req[3] == 3) {
      uint8_t n;
      if (!readAll(c, &n, 1)) return;
      req.push_back(n);
      addrLen = n;
    }
    size_t at = req.size();
    req.resize(at + addrLen + 2);
    if (!readAll(c, req.data() + at, addrLen + 2)) return;
    {
      std::lock_guard lock(mu_);
      last_ = req;
    }
    uint8_t reply[10] = {5, static_cast<uint8_t>(refuseWith.load()), 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(c, reply, 10) != 10 || refuseWith.load()) return;
    uint8_t len[2];
    if (!readAll(c, len, 2)) return;
    DnsMessage q(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!readAll(c, q.data(), q.size())) return;
    ++queries_;
    DnsMessage a = q;
    a[2] |= 0x80;  // a response
    std::string name(q.begin() + 13, q.end());
    a[3] = static_cast<uint8_t>(name.rfind("nx", 0) == 0 ? 3 : name.rfind("fail", 0) == 0 ? 2 : 0);
    if (name.rfind("big", 0) == 0) a = withBigTxt(a);
    size_t n = shortLength.load() ? static_cast<size_t>(shortLength.load()) : a.size();
    uint8_t head[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (::write(c, head, 2) != 2) return;
    (void)!::write(c, a.data(), std::min(n, a.size()));
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<uint8_t> last_;
};

}  // namespace dnstest
