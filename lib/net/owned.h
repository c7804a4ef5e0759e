// Owned: the one owner of a connection (a stream, a captured TCP connection, anything with a
// close()), which closes it when the owner goes, so no way out of the code holding it has to
// remember to. Others may still hold the pointer (the copying tasks of a relay); once it is
// closed their pending and later operations fail.
//
//   net::Owned app(conn);                       // closed on every way out
//   net::Owned socks(std::move(*up), table);    // tracked too: table.closeAll() closes it
//   net::Owned<net::Stream> up(conn, loop);     // may be let go on any thread
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "lib/net/asio.h"
#include "lib/net/conn_table.h"

namespace net {

template <class T>
class Owned {
 public:
  Owned() = default;
  // Closed on the thread that lets go of it.
  explicit Owned(std::shared_ptr<T> conn) : conn_(std::move(conn)) {}
  // `loop` is the executor the connection's operations run on; closing always happens there
  // (at once on the loop, posted to it from any other thread).
  Owned(std::shared_ptr<T> conn, Executor loop) : conn_(std::move(conn)), loop_(std::move(loop)) {}
  // In `table` while owned: the table may close it first. The table must outlive the owner.
  Owned(std::shared_ptr<T> conn, ConnTable& table) : conn_(std::move(conn)) {
    if (conn_) tracked_ = table.add([c = conn_] { c->close(); });
  }
  ~Owned() { close(); }

  Owned(Owned&& other) noexcept = default;
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      close();
      conn_ = std::move(other.conn_);
      loop_ = std::move(other.loop_);
      tracked_ = std::move(other.tracked_);
    }
    return *this;
  }
  // From the owner of a derived kind (a TcpStream handed on as a Stream).
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Owned(Owned<U>&& other) noexcept
      : conn_(std::move(other.conn_)), loop_(std::move(other.loop_)), tracked_(std::move(other.tracked_)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  explicit operator bool() const { return conn_ != nullptr; }
  // The connection, or null once closed (or moved from).
  const std::shared_ptr<T>& get() const { return conn_; }
  T& operator*() const { return *conn_; }
  T* operator->() const { return conn_.get(); }

  // Takes the connection out of its table, then closes it and lets go of it; nothing when there
  // is none. Safe more than once.
  void close() {
    std::shared_ptr<T> conn = std::move(conn_);
    if (!conn) return;
    if (tracked_) {
      tracked_.close();  // the table's closer closes it, unless the table got there first
    } else if (loop_) {
      // A handle dropped by another thread must not touch the connection beside the loop's work.
      asio::dispatch(*loop_, [conn = std::move(conn)] { conn->close(); });
    } else {
      conn->close();
    }
  }

 private:
  template <class U>
  friend class Owned;

  std::shared_ptr<T> conn_;
  std::optional<Executor> loop_;
  ConnTable::Entry tracked_;
};

}  // namespace net
