/*
 * Ties a socket through the function its target carries, adding the interface name to any error.
 */
#include "lib/net/bind_target.h"

#include "lib/base/format.h"

namespace net {

base::Error tieToInterface(int fd, const BindTarget& target) {
  if (!target.tied()) return {};
  if (auto err = target.tie(fd, target.ifIndex, target.ifName))
    return base::errorf("tie socket to %s: %w", target.ifName, err);
  return {};
}

}  // namespace net
