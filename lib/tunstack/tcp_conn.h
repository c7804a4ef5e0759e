// One captured TCP connection as a stream. The application's bytes queue up as lwIP hands them
// over and the receive window opens again as read() consumes them; write() waits while lwIP's
// send buffer is full. Runs on the network loop only.
#pragma once

#include <deque>
#include <memory>

#include "lib/net/deadline.h"
#include "lib/net/stream.h"
#include "lib/tunstack/flow_id.h"
#include "lib/tunstack/waker.h"

struct tcp_pcb;
struct pbuf;

namespace tunstack {

struct StackImpl;

class TcpConn final : public net::Stream {
 public:
  ~TcpConn() override;  // close()

  const FlowId& id() const { return id_; }

  // Reads what the application sent; errEOF once it half-closed and everything was read; the
  // reset or abort as an error ("tunstack: connection reset", "tunstack: connection aborted")
  // when the connection broke; errClosed after close().
  net::Task<net::IoResult> read(std::span<uint8_t> buf) override;
  // Queues all of buf for the application, waiting for room in the send buffer as needed; fails
  // like read() when the connection broke or was closed.
  net::Task<net::IoResult> write(std::span<const uint8_t> buf) override;
  // Sends FIN after the queued data; reading stays possible.
  net::Task<net::Error> closeWrite() override;
  // Closes the connection (FIN, or a reset when unread data remains); pending operations fail
  // with errClosed. Settles the attempt. Safe more than once.
  void close() override;
  void setReadDeadline(std::optional<net::TimePoint> at) override { readDl_.set(at); }
  void setWriteDeadline(std::optional<net::TimePoint> at) override { writeDl_.set(at); }
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  // The connection stops counting as an attempt in flight (its upstream is set up, or failed).
  void settle();

  // Used by the stack.
  TcpConn(StackImpl* stack, tcp_pcb* pcb, FlowId id, net::Executor ex);
  void abortByStack();  // the stack is closing: reset the application's side

 private:
  friend struct TcpCallbacks;  // lwIP's callbacks, in tcp_conn.cpp
  void detach();   // callbacks off, pcb forgotten (it stays lwIP's)
  void retire();   // both directions finished: lwIP completes the close alone
  void freeQueue();

  StackImpl* stack_;
  tcp_pcb* pcb_;
  FlowId id_;
  std::deque<pbuf*> queue_;  // received data, oldest first
  size_t frontOffset_ = 0;   // bytes of queue_.front() already read
  size_t owed_ = 0;          // bytes received whose window has not been opened again
  bool finReceived_ = false;
  bool finSent_ = false;
  bool closed_ = false;
  bool settled_ = false;
  net::Error broken_;        // reset or abort, once it happened
  Waker readable_;
  Waker writable_;
  net::Deadline readDl_;
  net::Deadline writeDl_;

  friend struct StackImpl;
};

}  // namespace tunstack
