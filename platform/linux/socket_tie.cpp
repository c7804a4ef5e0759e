/*
 * Binds a socket to an interface by its name, not its index.
 */
#include "platform/socket_tie.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

base::Error tieSocketToInterface(int fd, unsigned, const std::string& ifName) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(), static_cast<socklen_t>(ifName.size())) == 0)
    return {};
  // Kept at once, so that code and text describe the same failure.
  int e = errno;
  return base::Error::fromCode(std::error_code(e, std::generic_category()), std::strerror(e));
}

}  // namespace platform
