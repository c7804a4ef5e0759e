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
  explicit MemDevice(net::Executor ex) : wake_(ex), written_(ex) {
    wake_.expires_at(net::TimePoint::max());
    written_.expires_at(net::TimePoint::max());
  }

  void inject(std::vector<uint8_t> packet) {
    in_.push_back(std::move(packet));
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
    co_return p;
  }
  size_t writtenCount() const { return out_.size(); }

  net::Task<base::Result<size_t>> readPacket(std::span<uint8_t> buf) override {
    while (in_.empty() && !closed_) co_await wake_.async_wait(net::useTuple);
    if (closed_) co_return base::errorf("mem device: closed");
    auto p = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy(p.begin(), p.begin() + n, buf.begin());
    co_return n;
  }
  net::Task<base::Error> writePacket(std::span<const uint8_t> packet) override {
    if (closed_) co_return base::errorf("mem device: closed");
    out_.emplace_back(packet.begin(), packet.end());
    written_.cancel();
    co_return base::Error();
  }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }

 private:
  std::deque<std::vector<uint8_t>> in_, out_;
  bool closed_ = false;
  net::asio::steady_timer wake_, written_;
};

}  // namespace tuntest
