// One UDP flow to port 53: the datagrams one application socket sends to one destination. The
// stack queues the datagrams; the tunnel's resolver reads them and writes its answers back,
// which leave from the destination the application asked. Runs on the network loop only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/net/asio.h"
#include "lib/tunstack/flow_id.h"
#include "lib/tunstack/waker.h"

namespace tunstack {

struct StackImpl;

class UdpFlow {
 public:
  // The largest datagram write() sends: IPv4 and UDP headers within the interface's MTU of 1400
  // bytes (no fragments).
  static constexpr size_t kMaxDatagram = 1400 - 20 - 8;

  ~UdpFlow();  // close()

  const FlowId& id() const { return id_; }

  // The next datagram, waiting at most `timeout` for one; nullopt when none came in time or
  // the flow is closed.
  net::Task<std::optional<std::vector<uint8_t>>> read(net::Clock::duration timeout);
  // Sends one datagram to the application. Fails with "tunstack: ..." when the flow is closed,
  // the datagram does not fit one packet, or lwIP cannot send it.
  base::Error write(std::span<const uint8_t> datagram);
  // The stack forgets the flow; a later datagram from the application starts a new one.
  void close();

  // Used by the stack.
  UdpFlow(StackImpl* stack, FlowId id, net::Executor ex);
  bool push(std::vector<uint8_t> datagram, size_t limit);  // false when the queue is full
  void closeByStack();

 private:
  StackImpl* stack_;
  FlowId id_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
  Waker readable_;
};

}  // namespace tunstack
