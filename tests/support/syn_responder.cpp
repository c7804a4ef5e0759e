/*
 * Answers TCP SYNs from user space by reading raw IPv4 packets from a TUN device and writing
 * hand-built SYN-ACKs back. create() sets up the device, its address and the stop pipe before
 * starting the one thread that runs the poll loop. That loop queues each reply with its due time
 * and sleeps until a packet, the next due reply or a stop signal arrives. The destructor writes to
 * the pipe and joins the thread before closing the descriptors, because the loop uses them until
 * it returns. Only the answered counter is shared while it runs, so it is atomic.
 */
#include "tests/support/syn_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/format.h"
#include "tests/support/sandbox.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The Internet checksum of `data`, starting from `sum`.
uint16_t checksum(const uint8_t* data, size_t len, uint32_t sum = 0) {
  // Adds big-endian 16-bit words, then folds the carries back in and inverts: 0xffff + 0x0002 =
  // 0x10001 folds to 0x0002 and returns 0xfffd.
  for (size_t i = 0; i + 1 < len; i += 2) sum += get16(data + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (len % 2) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

constexpr uint8_t kSyn = 0x02, kAck = 0x10;

// The SYN-ACK for an IPv4 TCP SYN (whatever the length of its IP header); empty for any other
// packet.
std::vector<uint8_t> synAckFor(const uint8_t* pkt, size_t len) {
  if (len < 20 || (pkt[0] >> 4) != 4) return {};
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24 with
  // options. The TCP header starts there.
  size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (pkt[9] != 6 || len < ihl + 20) return {};
  const uint8_t* tcp = pkt + ihl;
  // ACK must be clear as well, so a SYN-ACK is not itself answered.
  if ((tcp[13] & (kSyn | kAck)) != kSyn) return {};
  std::vector<uint8_t> out(20 + 24, 0);
  uint8_t* ip = out.data();
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(out.size()));
  put16(ip + 6, 0x4000);  // do not fragment
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, pkt + 16, 4);  // from the address the SYN went to
  std::memcpy(ip + 16, pkt + 12, 4);  // to its sender
  // Computed once the other header fields are set, with the checksum field itself still zero.
  put16(ip + 10, checksum(ip, 20));
  uint8_t* t = ip + 20;
  // Ports are swapped, as the addresses were, so the reply matches the sender's half-open
  // connection.
  put16(t, get16(tcp + 2));
  put16(t + 2, get16(tcp));
  put32(t + 4, 0x1d2c3b4a);          // this side's first sequence number
  // A SYN uses up one sequence number, so a SYN numbered 1000 is acknowledged with 1001.
  put32(t + 8, get32(tcp + 4) + 1);  // the SYN acknowledged
  t[12] = 6 << 4;                    // 24 bytes of header: the MSS option follows
  t[13] = kSyn | kAck;
  put16(t + 14, 65535);
  t[20] = 2;  // MSS
  t[21] = 4;
  put16(t + 22, 1400);
  // Pseudo-header: addresses, protocol, TCP length.
  uint32_t sum = get16(ip + 12) + get16(ip + 14) + get16(ip + 16) + get16(ip + 18) + 6 + 24;
  put16(t + 16, checksum(t, 24, sum));
  return out;
}

std::string destination(const uint8_t* pkt, size_t len) {
  if (len < 20) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, pkt + 16, text, sizeof text);
  return text;
}

}  // namespace

base::Result<std::unique_ptr<SynResponder>> SynResponder::create(Options opts) {
  // Owned from the start, so each early error return below runs the destructor, which closes
  // whatever was opened and skips descriptors still at -1.
  std::unique_ptr<SynResponder> r(new SynResponder(std::move(opts)));
  r->tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (r->tun_ < 0) return base::errorf("open /dev/net/tun: %s", std::strerror(errno));
  ifreq ifr{};
  // IFF_NO_PI leaves out the four-byte prefix TUN otherwise adds, so byte 0 of each read is the
  // start of the IP header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, r->opts_.device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(r->tun_, TUNSETIFF, &ifr) != 0)
    return base::errorf("TUNSETIFF %s: %s", r->opts_.device, std::strerror(errno));
  if (auto err = runIp({"addr", "add", r->opts_.localAddr + "/24", "dev", r->opts_.device})) return err;
  if (auto err = runIp({"link", "set", r->opts_.device, "up"})) return err;
  if (::pipe2(r->stopPipe_, O_CLOEXEC) != 0) return base::errorf("pipe: %s", std::strerror(errno));
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

SynResponder::~SynResponder() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(stopPipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {stopPipe_[0], stopPipe_[1], tun_})
    if (fd >= 0) ::close(fd);
}

int SynResponder::answered() const { return answered_.load(); }

void SynResponder::run() {
  struct Due {
    Clock::time_point at;
    std::vector<uint8_t> packet;
  };
  std::vector<Due> due;
  std::array<uint8_t, 65536> buf{};
  for (;;) {
    // With nothing queued, -1 makes poll wait without a limit.
    int wait = -1;
    auto now = Clock::now();
    for (const auto& d : due) {
      // Rounded up, because rounding 0.4 ms down to 0 would make poll return at once, over and
      // over, until the reply is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(d.at - now).count();
      int ms = left < 0 ? 0 : static_cast<int>(left);
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    pollfd fds[2] = {{tun_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
    // Stopping comes first, so replies still queued are dropped.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(tun_, buf.data(), buf.size());
      if (n > 0) {
        // A destination without a configured delay gets no reply, which to the sender looks like a
        // silent host.
        auto delay = opts_.delays.find(destination(buf.data(), static_cast<size_t>(n)));
        auto reply = synAckFor(buf.data(), static_cast<size_t>(n));
        if (delay != opts_.delays.end() && !reply.empty())
          due.push_back({Clock::now() + delay->second, std::move(reply)});
      }
    }
    now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      if (::write(tun_, it->packet.data(), it->packet.size()) > 0) answered_++;
      it = due.erase(it);
    }
  }
}

}  // namespace testsupport
