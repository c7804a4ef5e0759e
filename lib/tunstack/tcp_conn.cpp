/*
 * Bridges lwIP's callbacks for one connection to coroutine reads and writes. Received pbufs go
 * from the recv callback into a queue, and the window opens again only as read() copies them out,
 * so a slow reader holds the application back. write() copies into lwIP's send buffer and sleeps
 * until an acknowledgement wakes it. A null pcb_ means lwIP's side is gone: close(), retire() and
 * abortByStack() call detach() before they close or abort the pcb, so no callback reaches this
 * object afterwards.
 */
#include "lib/tunstack/tcp_conn.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/tunstack/stack_impl.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace tunstack {

namespace {

BASE_FIXED_ERROR(errReset, "tunstack: connection reset")
BASE_FIXED_ERROR(errAborted, "tunstack: connection aborted")
BASE_FIXED_ERROR(errStackClosed, "tunstack: stack closed")

// tcp_recved() takes at most 0xffff bytes at a time.
void openWindow(tcp_pcb* pcb, size_t n) {
  // For n = 150000 the steps are 65535, 65535 and 18930.
  while (n > 0) {
    auto step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb, step);
    n -= step;
  }
}

}  // namespace

// lwIP's callbacks. They only record what happened and wake the waiting coroutine, which
// resumes after lwIP has returned.
struct TcpCallbacks {
  static err_t recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    // A null pbuf is lwIP's sign for the peer's FIN. If ours went out earlier, both directions are
    // finished and the pcb can go; queued data stays readable without it.
    if (!p) {
      c->finReceived_ = true;
      c->readable_.wake();
      if (c->finSent_) c->retire();
      return ERR_OK;
    }
    // Returning ERR_OK makes the pbuf ours; read() or freeQueue() frees it. owed_ grows here and
    // shrinks as the window is reopened.
    c->owed_ += p->tot_len;
    c->queue_.push_back(p);
    c->readable_.wake();
    return ERR_OK;
  }
  static err_t sent(void* arg, tcp_pcb*, u16_t) {
    static_cast<TcpConn*>(arg)->writable_.wake();
    return ERR_OK;
  }
  // The pcb is already freed when this runs.
  static void err(void* arg, err_t err) {
    auto* c = static_cast<TcpConn*>(arg);
    c->pcb_ = nullptr;
    // ERR_CLSD: the close both sides began has completed normally.
    if (err == ERR_RST)
      c->broken_ = errReset();
    else if (err != ERR_CLSD)
      c->broken_ = errAborted();
    // A connection that dies before its upstream is ready must give back its place among the
    // attempts.
    c->settle();
    c->readable_.wake();
    c->writable_.wake();
  }
};

TcpConn::TcpConn(StackImpl* stack, tcp_pcb* pcb, FlowId id, net::Executor ex)
    : stack_(stack), pcb_(pcb), id_(std::move(id)), readable_(ex), writable_(ex), readDl_(ex), writeDl_(ex) {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, TcpCallbacks::recv);
  tcp_sent(pcb_, TcpCallbacks::sent);
  tcp_err(pcb_, TcpCallbacks::err);
}

TcpConn::~TcpConn() { close(); }

// The error callback is cleared too, since tcp_abort() would otherwise call it with this object.
void TcpConn::detach() {
  if (!pcb_) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

void TcpConn::retire() {
  if (!pcb_) return;
  tcp_pcb* pcb = pcb_;
  // Everything received is ours already: a full window keeps the close from turning into a
  // reset.
  openWindow(pcb, owed_);
  owed_ = 0;
  detach();
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

void TcpConn::freeQueue() {
  for (pbuf* p : queue_) pbuf_free(p);
  queue_.clear();
  frontOffset_ = 0;
}

// Reached from several paths, so settled_ makes the connection count down once; a second decrement
// would free another connection's place.
void TcpConn::settle() {
  if (settled_) return;
  settled_ = true;
  if (stack_ && stack_->unsettled > 0) stack_->unsettled--;
}

net::Task<net::IoResult> TcpConn::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) co_return net::IoResult{0, net::errClosed()};
    if (buf.empty()) co_return net::IoResult{};
    // Queued data comes before EOF, errors and the deadline, so bytes that arrived ahead of a FIN
    // or reset are still delivered.
    if (!queue_.empty()) break;
    if (finReceived_) co_return net::IoResult{0, net::errEOF()};
    if (broken_) co_return net::IoResult{0, broken_};
    if (!pcb_) co_return net::IoResult{0, net::errClosed()};
    if (readDl_.expired()) co_return net::IoResult{0, net::errTimeout()};
    co_await readable_.wait(readDl_.slot());
  }
  size_t n = 0;
  // With pbufs of 1000 and 500 bytes and a buffer of 1200, the first is copied and freed, then 200
  // bytes of the second are taken; frontOffset_ stays at 200 for the next call.
  while (n < buf.size() && !queue_.empty()) {
    pbuf* p = queue_.front();
    size_t take = std::min<size_t>(p->tot_len - frontOffset_, buf.size() - n);
    pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(frontOffset_));
    n += take;
    frontOffset_ += take;
    if (frontOffset_ == p->tot_len) {
      pbuf_free(p);
      queue_.pop_front();
      frontOffset_ = 0;
    }
  }
  if (pcb_) {
    size_t give = std::min(n, owed_);
    openWindow(pcb_, give);
    owed_ -= give;
    if (stack_) stack_->kickTimers();
  }
  co_return net::IoResult{n, {}};
}

net::Task<net::IoResult> TcpConn::write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) co_return net::IoResult{done, net::errClosed()};
    if (broken_) co_return net::IoResult{done, broken_};
    if (!pcb_ || finSent_) co_return net::IoResult{done, net::errClosed()};
    if (writeDl_.expired()) co_return net::IoResult{done, net::errTimeout()};
    size_t room = tcp_sndbuf(pcb_);
    // Many small writes can use up the segment queue while bytes of room remain, so both limits
    // are checked.
    if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
      // With 80000 bytes left and room for 100000, this pass takes 65535 and the next at most
      // 14465.
      auto n = static_cast<u16_t>(std::min({room, buf.size() - done, size_t{0xffff}}));
      // The copy lets the caller reuse buf as soon as write() returns, though the data may still
      // need retransmitting.
      err_t err = tcp_write(pcb_, buf.data() + done, n, TCP_WRITE_FLAG_COPY);
      if (err == ERR_OK) {
        done += n;
        continue;
      }
      // ERR_MEM is treated like a full buffer: fall through and wait.
      if (err != ERR_MEM) co_return net::IoResult{done, base::errorf("tunstack: write: lwip error %d", static_cast<int>(err))};
    }
    // Full: send what is queued and wait for the application to acknowledge some of it.
    tcp_output(pcb_);
    if (stack_) stack_->kickTimers();
    co_await writable_.wait(writeDl_.slot());
  }
  if (pcb_) {
    tcp_output(pcb_);
    if (stack_) stack_->kickTimers();
  }
  co_return net::IoResult{done, {}};
}

net::Task<net::Error> TcpConn::closeWrite() {
  if (closed_) co_return net::errClosed();
  if (broken_) co_return broken_;
  if (!pcb_) co_return net::errClosed();
  if (finSent_) co_return net::Error();
  // From here write() refuses data, and the recv callback knows that a later FIN completes the
  // close.
  finSent_ = true;
  if (finReceived_) {
    // The application finished first: this FIN completes the close.
    retire();
    co_return net::Error();
  }
  err_t err = tcp_shutdown(pcb_, 0, 1);
  if (err != ERR_OK) co_return base::errorf("tunstack: shutdown: lwip error %d", static_cast<int>(err));
  tcp_output(pcb_);
  if (stack_) stack_->kickTimers();
  co_return net::Error();
}

// Sets closed_ first, so the destructor's call after an explicit close does nothing. The final
// wakes let pending operations see closed_ and return.
void TcpConn::close() {
  if (closed_) return;
  closed_ = true;
  settle();
  if (pcb_) {
    tcp_pcb* pcb = pcb_;
    detach();
    // Data the reader never took makes this a reset, as with any TCP socket closed unread.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  freeQueue();
  if (stack_) {
    stack_->conns.erase(this);
    stack_->kickTimers();
    stack_ = nullptr;
  }
  readable_.wake();
  writable_.wake();
}

// Leaves closed_ unset and the queue intact, so received data can still be read. settle() needs
// stack_, so it runs before the pointer is cleared.
void TcpConn::abortByStack() {
  if (pcb_) {
    tcp_pcb* pcb = pcb_;
    detach();
    tcp_abort(pcb);
  }
  if (!broken_) broken_ = errStackClosed();
  settle();
  stack_ = nullptr;
  readable_.wake();
  writable_.wake();
}

std::string TcpConn::localAddr() const { return destinationText(id_); }

std::string TcpConn::remoteAddr() const {
  // destinationText() prints the local half of an id, so the application's end is put there.
  FlowId other{id_.remoteAddr, id_.remotePort, {}, 0};
  return destinationText(other);
}

}  // namespace tunstack
