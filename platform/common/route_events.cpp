// What the two systems' routing-message sockets share: owning the descriptor, and reading every
// message waiting (each system parses its own kind).
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "lib/base/format.h"
#include "platform/route_events.h"

namespace platform {

RouteEventSocket& RouteEventSocket::operator=(RouteEventSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RouteEventSocket::~RouteEventSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::vector<RouteEvent>> RouteEventSocket::readEvents() {
  std::vector<RouteEvent> out;
  alignas(std::max_align_t) uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;
    // The kernel dropped messages for us: something changed, but what is unknown.
    if (n < 0 && errno == ENOBUFS) {
      out.push_back(RouteEvent{});
      continue;
    }
    if (n < 0) return base::errorf("route messages: %s", std::strerror(errno));
    if (n == 0) return out;
    auto evs = parseRouteMessages(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    out.insert(out.end(), evs.begin(), evs.end());
  }
}

}  // namespace platform
