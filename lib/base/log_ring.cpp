#include "lib/base/log_ring.h"

#include <algorithm>

namespace base {

namespace {

constexpr std::string_view kCutMark = "…";

// `line` cut to at most `limit` bytes at the start of a UTF-8 character, the mark added.
std::string cutLine(std::string_view line, size_t limit) {
  if (line.size() <= limit) return std::string(line);
  bool marked = limit > kCutMark.size();
  size_t keep = marked ? limit - kCutMark.size() : limit;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xc0) == 0x80) --keep;
  std::string out(line.substr(0, keep));
  if (marked) out += kCutMark;
  return out;
}

}  // namespace

LogRing::LogRing(size_t maxLines, size_t maxBytes, size_t maxLineBytes)
    : maxLines_(maxLines), maxBytes_(maxBytes), maxLineBytes_(std::min(maxLineBytes, maxBytes)) {}

void LogRing::add(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string kept = cutLine(line, maxLineBytes_);
  std::lock_guard lock(mu_);
  if (maxLines_ == 0) return;
  bytes_ += kept.size();
  lines_.push_back(std::move(kept));
  while (lines_.size() > maxLines_ || (bytes_ > maxBytes_ && lines_.size() > 1)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::vector<std::string> LogRing::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

size_t LogRing::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace base
