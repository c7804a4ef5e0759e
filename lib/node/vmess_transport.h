// The VMess transport: maps a node's fields onto the VMess client.
#pragma once

#include "lib/node/transport.h"
#include "lib/vmess/client.h"

namespace node {

class VMessTransport final : public Transport {
 public:
  net::Task<base::Result<net::StreamPtr>> Dial(net::Context ctx, const protocol::NodeDescriptor& n,
                                               std::string target) override;
  std::string Protocol() const override { return "vmess"; }

  // The VMess client a dial through `n` uses, or the node's error.
  static base::Result<vmess::Client> clientFor(const protocol::NodeDescriptor& n);
};

}  // namespace node
