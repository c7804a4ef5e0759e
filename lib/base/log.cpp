#include "lib/base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace base {
namespace {
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string logTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::print(std::string_view text) const {
  std::string line = logTimePrefix();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(sinkMutex());
  recent_.add(line);
  if (sink_) {
    sink_(line);
    return;
  }
  // One write per line, so lines from different threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= n;
  }
}

void Logger::setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  sink_ = std::move(sink);
}

Logger& stdlog() {
  static Logger logger;
  return logger;
}

}  // namespace base
