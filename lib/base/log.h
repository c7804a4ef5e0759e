// The standard log: one line per event on standard error, prefixed with the local date and time
// ("2026/12/16 07:36:47 "). No levels. Tests may redirect the sink to capture lines. The last
// lines are also kept in memory (recent()), wherever the sink sends them, for the page's log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/format.h"
#include "lib/base/log_ring.h"

namespace base {

// What a logger keeps of its last lines: the page shows 500 lines; the byte bounds keep a flood
// of long lines from holding more than a quarter of a mebibyte.
inline constexpr size_t kRecentLogLines = 500;
inline constexpr size_t kRecentLogBytes = 256 * 1024;
inline constexpr size_t kRecentLogLineBytes = 4096;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // receives the whole line with '\n'

  // Writes one line: the time prefix, the text, a line break (added when missing).
  void print(std::string_view text) const;

  template <class... A>
  void printf(std::string_view fmt, const A&... args) const {
    print(vformat(fmt, {FmtArg(args)...}));
  }

  // Replaces where lines go; an empty sink restores standard error.
  void setSink(Sink sink);

  // The last lines written (with their time prefix), oldest first.
  const LogRing& recent() const { return recent_; }

 private:
  Sink sink_;
  mutable LogRing recent_{kRecentLogLines, kRecentLogBytes, kRecentLogLineBytes};
};

// The process's standard log.
Logger& stdlog();

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  stdlog().print(vformat(fmt, {FmtArg(args)...}));
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logTimePrefix();

}  // namespace base
