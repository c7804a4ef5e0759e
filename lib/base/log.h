// The standard log: one line per event on standard error, prefixed with the local date and time
// ("2026/12/16 07:36:47 "). No levels. Tests may redirect the sink to capture lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace base {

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

 private:
  Sink sink_;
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
