// A table of open connections, so that one call can close them all: the proxies' client
// connections (a mode switch, the shut-down), the tunnel's SOCKS connections (the bridge's stop),
// the control server's sessions (its close). Usually filled through net::Owned; anything with a
// way to close it can be put in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "lib/base/cancel.h"
#include "lib/net/asio.h"

namespace net {

class ConnTable {
 public:
  using Closer = std::function<void()>;

  // One connection's place in the table. When the entry goes (or close() runs), the connection
  // leaves the table and its closer runs, on the calling thread; nothing more when the table
  // has closed it already. Move-only.
  class Entry {
   public:
    Entry() = default;
    ~Entry() { close(); }
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;  // closes what it held before
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    explicit operator bool() const { return table_ != nullptr; }
    void close();

   private:
    friend class ConnTable;
    Entry(ConnTable* table, uint64_t id) : table_(table), id_(id) {}
    ConnTable* table_ = nullptr;
    uint64_t id_ = 0;
  };

  // `loop` is where the connections live: the table's closers run there.
  explicit ConnTable(Executor loop) : loop_(std::move(loop)) {}
  // Every entry must have gone before the table does.
  ~ConnTable() = default;
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // Puts a connection in the table until the returned entry goes. Once the table is stopped,
  // `close` runs at once (on the loop) and the entry returned is empty.
  Entry add(Closer close);
  // Closes every connection in the table now and empties it; connections added later stay.
  // From any thread: on the loop the closers run at once, from elsewhere they are posted to it.
  void closeAll();
  // closeAll(), and from now on every connection added is closed at once; cancels stopToken().
  // Cannot be undone.
  void stop();
  bool stopped() const;
  // Cancelled by stop(): for what is on its way into the table (a dial), so that it ends too.
  const base::CancelPtr& stopToken() const { return stopToken_; }

  // Connections in the table (not yet closed by it, not yet gone).
  size_t size() const;
  // Blocks until every entry has gone, the ones the table closed included, for at most `limit`;
  // false when some have not. Never call it on the loop.
  bool waitEmpty(std::chrono::milliseconds limit) const;

  const Executor& executor() const { return loop_; }

  // Calls `fn` each time the table empties after at least `after` connections were added since
  // it last did (on the thread where the last entry goes, outside the table's lock): a moment to
  // give back the memory that many connections used. Set it before the first add().
  void onDrained(size_t after, std::function<void()> fn);

 private:
  // Entry `id` goes: it leaves the table; its closer, unless the table already took it, and
  // whether the table has just drained (see onDrained).
  Closer leave(uint64_t id, bool& drained);

  Executor loop_;
  mutable std::mutex mu_;
  mutable std::condition_variable allGone_;
  std::map<uint64_t, Closer> open_;
  size_t live_ = 0;  // entries not yet gone, closed ones included
  uint64_t nextId_ = 0;
  bool stopped_ = false;
  size_t addedSinceDrained_ = 0;
  size_t drainAfter_ = 0;
  std::function<void()> drained_;
  base::CancelPtr stopToken_ = base::Cancel::make();
};

}  // namespace net
