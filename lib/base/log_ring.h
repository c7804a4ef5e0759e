// The log's most recent lines, kept in memory so the page can show them: a ring bounded in lines
// and in bytes, so that neither a flood of lines nor one hostile line length makes it grow
// without end.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class LogRing {
 public:
  // Keeps at most `maxLines` lines holding at most `maxBytes` bytes together, dropping the
  // oldest first. A line longer than `maxLineBytes` is cut there (never inside a UTF-8
  // character) and ends in "…".
  LogRing(size_t maxLines, size_t maxBytes, size_t maxLineBytes);
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // One line; a line break at its end is dropped. Safe from any thread.
  void add(std::string_view line);
  // The lines kept, oldest first.
  std::vector<std::string> lines() const;
  // The bytes the kept lines hold.
  size_t bytes() const;

 private:
  const size_t maxLines_, maxBytes_, maxLineBytes_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

}  // namespace base
