/*
 * Keeps a closer for each open connection under a mutex and runs closers only after releasing it,
 * since a closer may end an entry and so lock the table again. A connection is counted twice:
 * open_ holds closers not yet taken, live_ counts entries not yet gone, so closeAll() empties the
 * first and leaves the second alone.
 */
#include "lib/net/conn_table.h"

#include <boost/asio/dispatch.hpp>
#include <utility>

namespace net {

ConnTable::Entry::Entry(Entry&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConnTable::Entry& ConnTable::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    close();
    table_ = std::exchange(other.table_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ConnTable::Entry::close() {
  // Cleared first, so a closer that comes back to this entry finds nothing to do.
  ConnTable* table = std::exchange(table_, nullptr);
  if (!table) return;
  bool drained = false;
  if (auto closer = table->leave(id_, drained)) closer();
  if (drained) table->drained_();
}

ConnTable::Closer ConnTable::leave(uint64_t id, bool& drained) {
  Closer closer;
  std::lock_guard lock(mu_);
  if (auto it = open_.find(id); it != open_.end()) {
    closer = std::move(it->second);
    open_.erase(it);
  }
  if (--live_ == 0) {
    allGone_.notify_all();
    // Additions carry over until the callback is due: with drainAfter_ at 3, emptying after 2
    // additions does nothing, and emptying again after 1 more triggers it.
    if (drained_ && addedSinceDrained_ >= drainAfter_) {
      drained = true;
      addedSinceDrained_ = 0;
    }
  }
  return closer;
}

void ConnTable::onDrained(size_t after, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  drainAfter_ = after;
  drained_ = std::move(fn);
}

ConnTable::Entry ConnTable::add(Closer close) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      uint64_t id = ++nextId_;
      open_.emplace(id, std::move(close));
      ++live_;
      ++addedSinceDrained_;
      return Entry(this, id);
    }
  }
  asio::dispatch(loop_, std::move(close));
  return Entry();
}

void ConnTable::closeAll() {
  std::map<uint64_t, Closer> all;
  {
    std::lock_guard lock(mu_);
    all.swap(open_);
  }
  if (all.empty()) return;
  // Connections belong to the loop: closed there, at once when this is the loop.
  asio::dispatch(loop_, [all = std::move(all)] {
    for (const auto& [id, close] : all) close();
  });
}

void ConnTable::stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the sweep: a concurrent add() either gets in first and is swept, or sees the flag
    // and is refused.
    stopped_ = true;
  }
  stopToken_->cancel();
  closeAll();
}

bool ConnTable::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

size_t ConnTable::size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool ConnTable::waitEmpty(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return allGone_.wait_for(lock, limit, [&] { return live_ == 0; });
}

}  // namespace net
