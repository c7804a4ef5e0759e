// The seam to the tunnel's DNS resolver: every UDP flow to port 53 that the stack captures is
// handed to it.
#pragma once

#include <memory>

#include "lib/tunstack/udp_flow.h"

namespace core {

class DnsFlowHandler {
 public:
  virtual ~DnsFlowHandler() = default;
  // Takes over one flow (its first query is waiting in it): answers its queries and closes it
  // when it goes idle. Called on the network loop; must not block (start a task instead).
  virtual void serve(std::shared_ptr<tunstack::UdpFlow> flow) = 0;
};

}  // namespace core
