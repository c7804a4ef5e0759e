// The seam to the tunnel's DNS resolver: every UDP flow to port 53 that the stack captures is
// handed to it, and every TCP connection to port 53 of the tunnel's DNS address.
#pragma once

#include <memory>

#include "lib/tunstack/tcp_conn.h"
#include "lib/tunstack/udp_flow.h"

namespace core {

class DnsFlowHandler {
 public:
  virtual ~DnsFlowHandler() = default;
  // Takes over one flow (its first query is waiting in it): answers its queries and closes it
  // when it goes idle. Called on the network loop; must not block (start a task instead).
  virtual void serve(std::shared_ptr<tunstack::UdpFlow> flow) = 0;
  // Takes over one TCP connection (DNS over TCP: each message behind its 2-byte length): answers
  // its queries one after another and closes it when it goes idle. Same rules as serve().
  virtual void serveTcp(std::shared_ptr<tunstack::TcpConn> conn) = 0;
};

}  // namespace core
