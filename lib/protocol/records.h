// Records exchanged with the relay network's broker. Signatures are carried exactly as the
// broker sent them; the client never makes or checks them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/json.h"
#include "lib/protocol/node.h"

namespace protocol {

using wire::field;
using wire::omitEmpty;

// A broker-issued credential, valid until Exp (seconds since 1970-01-01 UTC).
struct Token {
  uint64_t UID = 0;
  int64_t Exp = 0;
  std::string Comment;
  protocol::Sig Sig{};
  static constexpr auto jsonFields() {
    return std::tuple{field("uid", &Token::UID), field("exp", &Token::Exp),
                      field("comment", &Token::Comment, omitEmpty), field("sig", &Token::Sig)};
  }
  friend bool operator==(const Token&, const Token&) = default;
};

// The exit server the broker grants.
struct ExitDescriptor {
  std::string Hostname;
  std::vector<std::string> Addrs;
  double CostPerGB = 0;
  protocol::Sig Sig{};
  static constexpr auto jsonFields() {
    return std::tuple{field("hostname", &ExitDescriptor::Hostname), field("addrs", &ExitDescriptor::Addrs),
                      field("cost_per_gb", &ExitDescriptor::CostPerGB), field("sig", &ExitDescriptor::Sig)};
  }
};

// One bridge that relays client sessions to exits.
struct BridgeDescriptor {
  std::string Name;
  std::string Addr;
  std::string Notes;
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &BridgeDescriptor::Name), field("addr", &BridgeDescriptor::Addr),
                      field("notes", &BridgeDescriptor::Notes, omitEmpty)};
  }
};

// The broker's grant: an exit and the bridges that lead to it.
struct RouteResponse {
  ExitDescriptor Exit;
  std::vector<BridgeDescriptor> Bridges;
  static constexpr auto jsonFields() {
    return std::tuple{field("exit", &RouteResponse::Exit), field("bridges", &RouteResponse::Bridges)};
  }
};

struct AuthRequest {
  uint64_t UID = 0;
  std::string Secret;
  static constexpr auto jsonFields() {
    return std::tuple{field("uid", &AuthRequest::UID), field("secret", &AuthRequest::Secret)};
  }
};

struct AuthResponse {
  protocol::Token Token;
  static constexpr auto jsonFields() { return std::tuple{field("token", &AuthResponse::Token)}; }
};

struct GetRoutesRequest {
  protocol::Token Token;
  static constexpr auto jsonFields() { return std::tuple{field("token", &GetRoutesRequest::Token)}; }
};

struct GetNodesRequest {
  protocol::Token Token;
  static constexpr auto jsonFields() { return std::tuple{field("token", &GetNodesRequest::Token)}; }
};

struct GetNodesResponse {
  std::vector<NodeDescriptor> Nodes;
  static constexpr auto jsonFields() { return std::tuple{field("nodes", &GetNodesResponse::Nodes)}; }
};

// What "v1.register_user" returns: the relay-network credentials of a new client.
struct RegisterResult {
  uint64_t UID = 0;
  std::string Secret;
  static constexpr auto jsonFields() {
    return std::tuple{field("uid", &RegisterResult::UID), field("secret", &RegisterResult::Secret)};
  }
};

// The target of an exit stream: which exit, and the token that pays for it.
struct ExitRoute {
  std::string Hostname;
  protocol::Token Token;
  static constexpr auto jsonFields() {
    return std::tuple{field("host", &ExitRoute::Hostname), field("token", &ExitRoute::Token)};
  }

  // "talvex-exit:" + unpadded URL-safe base64 of the JSON of this record.
  std::string EncodeTarget() const;
  // The inverse, for the exit's side: fills this record; false when `target` is not one.
  bool ParseTarget(std::string_view target);
};

inline constexpr std::string_view kExitTargetPrefix = "talvex-exit:";

// Splits at the last ':'; fails when there is none, or when it is the first or last character.
// Brackets stay part of the host and the port is not checked.
struct HostPort {
  std::string host;
  std::string port;
  bool ok = false;
};
HostPort SplitHostPort(std::string_view text);

}  // namespace protocol
