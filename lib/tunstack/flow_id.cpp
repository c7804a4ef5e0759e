#include "lib/tunstack/flow_id.h"

namespace tunstack {

std::string destinationText(const FlowId& id) {
  auto host = id.localAddr.to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(id.localPort);
}

}  // namespace tunstack
