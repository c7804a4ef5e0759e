// NodeDescriptor: the one node record of the client, whatever the node's source (broker,
// account service, the node in use).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "lib/base/json.h"

namespace protocol {

// A 64-byte broker signature, written in JSON as an array of 64 integers.
using Sig = std::array<uint8_t, 64>;

struct NodeDescriptor {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Address;  // host name or IP address without port; IPv6 without brackets
  int Port = 0;
  std::string Country;
  std::string City;
  std::string UUID;
  std::string Network;
  std::string Type;
  bool TLS = false;
  std::string SNI;
  std::string Host;
  std::string Path;
  std::map<std::string, wire::Json> Extra;  // source-specific attributes
  protocol::Sig Sig{};

  static constexpr auto jsonFields() {
    using wire::field;
    using wire::omitEmpty;
    return std::tuple{field("id", &NodeDescriptor::ID),
                      field("name", &NodeDescriptor::Name),
                      field("protocol", &NodeDescriptor::Protocol),
                      field("address", &NodeDescriptor::Address),
                      field("port", &NodeDescriptor::Port),
                      field("country", &NodeDescriptor::Country),
                      field("city", &NodeDescriptor::City, omitEmpty),
                      field("uuid", &NodeDescriptor::UUID, omitEmpty),
                      field("network", &NodeDescriptor::Network),
                      field("type", &NodeDescriptor::Type),
                      field("tls", &NodeDescriptor::TLS),
                      field("sni", &NodeDescriptor::SNI, omitEmpty),
                      field("host", &NodeDescriptor::Host, omitEmpty),
                      field("path", &NodeDescriptor::Path, omitEmpty),
                      field("extra", &NodeDescriptor::Extra, omitEmpty),
                      field("sig", &NodeDescriptor::Sig)};
  }

  // Readers of Extra: a key that is missing or holds another type counts as absent.
  std::optional<double> extraNumber(const std::string& key) const;
  std::optional<std::string> extraText(const std::string& key) const;
  std::optional<bool> extraBool(const std::string& key) const;
};

}  // namespace protocol
