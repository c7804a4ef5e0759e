// Inside the platform layer: the MTU of a network interface, set the same way on both systems.
#pragma once

#include <string>

#include "lib/base/result.h"

namespace platform {

// SIOCSIFMTU through a throw-away datagram socket. Fails with "socket: <error>" or
// "set MTU: <error>".
base::Error setInterfaceMtu(const std::string& name, int mtu);

}  // namespace platform
