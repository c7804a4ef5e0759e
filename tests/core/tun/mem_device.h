// A packet device in memory: the test queues packets "from the applications" and reads what
// the bridge wrote back. Runs on the network loop.
#pragma once

#include <deque>
#include <vector>

#include "core/tun/packet_device.h"
#include "lib/base/format.h"
#include "lib/net/event.h"

namespace tuntest {

class MemDevice final : public core::PacketDevice {
 public:
  // `offloads`: the device says it takes large TCP segments and does TCP checksums.
  explicit MemDevice(net::Executor ex, bool offloads = false) : wake_(ex), written_(ex), offloads_(offloads) {
    wake_.expires_at(net::TimePoint::max());
    written_.expires_at(net::TimePoint::max());
  }

  void inject(std::vector<uint8_t> packet, net::PacketOffload offload = {}) {
    in_.push_back({std::move(packet), offload});
    wake_.cancel();
  }
  // Waits until the bridge wrote a packet, for at most `limit`; empty when none came.
  net::Task<std::vector<uint8_t>> nextWritten(net::Clock::duration limit) {
    auto until = net::Clock::now() + limit;
    while (out_.empty() && net::Clock::now() < until) {
      written_.expires_at(until);
      co_await written_.async_wait(net::useTuple);
    }
    if (out_.empty()) co_return std::vector<uint8_t>{};
    auto p = std::move(out_.front());
    out_.pop_front();
    lastOffload_ = p.offload;
    co_return p.bytes;
  }
  size_t writtenCount() const { return out_.size(); }
  // What the bridge left to the device for the packet nextWritten() returned last.
  const net::PacketOffload& lastOffload() const { return lastOffload_; }

  net::Task<base::Result<size_t>> readPacket(std::span<uint8_t> buf, net::PacketOffload* offload) override {
    while (in_.empty() && !closed_) co_await wake_.async_wait(net::useTuple);
    if (closed_) co_return base::errorf("mem device: closed");
    auto p = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(p.bytes.size(), buf.size());
    std::copy(p.bytes.begin(), p.bytes.begin() + n, buf.begin());
    *offload = p.offload;
    co_return n;
  }
  net::Task<base::Error> writePacket(std::span<const iovec> parts, const net::PacketOffload& offload) override {
    if (closed_) co_return base::errorf("mem device: closed");
    Packet p{{}, offload};
    for (const auto& part : parts) {
      auto* b = static_cast<const uint8_t*>(part.iov_base);
      p.bytes.insert(p.bytes.end(), b, b + part.iov_len);
    }
    out_.push_back(std::move(p));
    written_.cancel();
    co_return base::Error();
  }
  bool offloads() const override { return offloads_; }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    net::PacketOffload offload;
  };
  std::deque<Packet> in_, out_;
  net::PacketOffload lastOffload_;
  bool closed_ = false;
  net::asio::steady_timer wake_, written_;
  bool offloads_ = false;
};

}  // namespace tuntest
