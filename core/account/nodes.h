// The account's nodes as the account service describes them (countries holding products), and
// how they become the client's own node records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/result.h"
#include "lib/protocol/node.h"

namespace core {

// One node of the account (a "product" of the account service).
struct BackendProduct {
  int64_t ID = 0;
  std::string Name;
  std::string Protocol;
  std::string Server;
  int64_t ServerPort = 0;
  int64_t CountryID = 0;
  std::string UUID;  // a plain UUID, or a sealed credential (see decryptNodeUUID)
  std::string Network;
  std::string ServerName;
  std::string ALPN;
  int64_t TLS = 0;
  int64_t IsVIP = 0;
  int64_t Weight = 0;
  int64_t Status = 0;
  int64_t Available = 0;
  std::string Lock;
  int64_t Dynamic = 0;
  int64_t Online = 0;
  std::optional<int64_t> Load;  // absent or null: the service gives no load figure
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("id", &BackendProduct::ID),
                      field("name", &BackendProduct::Name),
                      field("protocol", &BackendProduct::Protocol),
                      field("server", &BackendProduct::Server),
                      field("server_port", &BackendProduct::ServerPort),
                      field("country_id", &BackendProduct::CountryID),
                      field("uuid", &BackendProduct::UUID),
                      field("network_type", &BackendProduct::Network),
                      field("server_name", &BackendProduct::ServerName),
                      field("alpn", &BackendProduct::ALPN),
                      field("tls", &BackendProduct::TLS),
                      field("is_vip", &BackendProduct::IsVIP),
                      field("weight", &BackendProduct::Weight),
                      field("status", &BackendProduct::Status),
                      field("available", &BackendProduct::Available),
                      field("lock", &BackendProduct::Lock),
                      field("dynamic", &BackendProduct::Dynamic),
                      field("online", &BackendProduct::Online),
                      field("load", &BackendProduct::Load)};
  }
};

// One country with its nodes.
struct BackendCountry {
  int64_t ID = 0;
  std::string Name;
  std::string NameEn;
  std::string Code;
  std::string Flag;  // SVG markup
  int64_t Weight = 0;
  std::vector<BackendProduct> Nodes;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("id", &BackendCountry::ID),          field("name", &BackendCountry::Name),
                      field("name_en", &BackendCountry::NameEn), field("code", &BackendCountry::Code),
                      field("flag_svg", &BackendCountry::Flag),  field("weight", &BackendCountry::Weight),
                      field("nodes", &BackendCountry::Nodes)};
  }
};

// The answer of the dynamic-node calls ("nodes/connect" and its status poll).
struct DynConnectResp {
  std::string Status;  // "success" once the credential is ready
  std::string RequestID;
  int64_t RetryAfter = 0;  // seconds
  BackendProduct Node;     // only its "uuid" is used
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("status", &DynConnectResp::Status), field("request_id", &DynConnectResp::RequestID),
                      field("retry_after", &DynConnectResp::RetryAfter), field("node", &DynConnectResp::Node)};
  }
};

// The user's VMess credential out of what the service sent: an empty text or a plain UUID is
// returned as it is; anything else must be standard Base64 of a nonce and a credential sealed
// with the sign-in token as context. Errors read "node uuid: ..." ("node uuid: ciphertext too
// short", "node uuid: cipher: message authentication failed") and never hold the credential.
base::Result<std::string> decryptNodeUUID(std::string_view credential, std::string_view token);

// What one node list may cost, whatever the service sends: at most this many nodes (the rest
// are dropped, in the order received) and countries, no flag longer than kMaxFlagBytes (it is
// dropped: the page shows a coloured badge instead), and at most kMaxNodeFlagBytes of flags
// copied into the nodes' records (later nodes go without: the country list keeps its flag).
inline constexpr size_t kMaxAcctNodes = 5000;
inline constexpr size_t kMaxAcctCountries = 1000;
inline constexpr size_t kMaxFlagBytes = 64 * 1024;
inline constexpr size_t kMaxNodeFlagBytes = 2 * 1024 * 1024;

// Every product of every country as a NodeDescriptor ("api-<id>"), countries and products in
// the order received, within the limits above. A credential that cannot be opened leaves the
// node without UUID, so the lock rule decides; one line per call tells how many there were and
// the first one's cause ("account nodes: node %d: %v", never the credential).
std::vector<protocol::NodeDescriptor> mapAcctNodes(const std::vector<BackendCountry>& countries,
                                                   const std::string& token);

// The account's node list out of the "data" of a successful "node" answer.
struct AcctNodeList {
  // The countries as received (products and credentials untouched), within the limits above,
  // sorted by "weight" (stable: equal weights keep the service's order); an empty list when
  // "data" is no list.
  wire::Json countries = wire::Json::array();
  std::vector<protocol::NodeDescriptor> nodes;  // mapAcctNodes of the same countries
};
// `data` is taken apart (moved from). What went over a limit is dropped with one log line.
AcctNodeList readAcctNodes(wire::Json&& data, const std::string& token);

}  // namespace core
