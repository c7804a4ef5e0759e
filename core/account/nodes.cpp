/*
 * Turns the account service's JSON list of countries into two results: a trimmed, sorted country
 * list and flat node records for the client. readAcctNodes cuts the raw JSON down to the limits,
 * decodes it and hands the decoded countries to mapAcctNodes, which opens credentials through
 * decryptNodeUUID. The decoded copies are separate from the JSON, so the country list keeps its
 * credentials as they came. A bad credential or a dropped entry does not stop the run; it ends in
 * a log line.
 */
#include "core/account/nodes.h"

#include <algorithm>
#include <cctype>

#include "core/apicache/gcm.h"
#include "lib/base/encoding.h"
#include "lib/base/format.h"
#include "lib/base/log.h"

namespace core {

namespace {

// 8-4-4-4-12 hexadecimal digits.
bool isPlainUUID(std::string_view s) {
  // The groups and four hyphens make 36 characters; the position is checked against the size
  // before each read, so a short text gives false.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++at)
      if (at >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at]))) return false;
  }
  // Refuses a text that goes on after the last group.
  return at == s.size();
}

std::string lower(std::string s) {
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

base::Result<std::string> decryptNodeUUID(std::string_view credential, std::string_view token) {
  if (credential.empty() || isPlainUUID(credential)) return std::string(credential);
  auto sealed = base::base64Decode(credential, base::B64::Std);
  if (!sealed) return base::Error::make("node uuid: illegal base64 data");
  // The token takes part in the key, so a credential sealed under another token fails here with an
  // authentication error.
  auto opened = gcmOpen({reinterpret_cast<const char*>(sealed->data()), sealed->size()}, token);
  if (!opened) return base::errorf("node uuid: %w", opened.error());
  return std::move(*opened);
}

std::vector<protocol::NodeDescriptor> mapAcctNodes(const std::vector<BackendCountry>& countries,
                                                   const std::string& token) {
  std::vector<protocol::NodeDescriptor> out;
  size_t badCredentials = 0, flagBytes = 0, flagless = 0;
  std::string firstBad;
  for (const auto& c : countries) {
    for (const auto& p : c.Nodes) {
      // Leaves only the inner loop; a later country then breaks at its first node, so the result
      // stays at the limit.
      if (out.size() == kMaxAcctNodes) break;
      protocol::NodeDescriptor n;
      n.ID = "api-" + std::to_string(p.ID);
      n.Name = p.Name;
      n.Protocol = lower(p.Protocol);
      n.Address = p.Server;
      n.Port = static_cast<int>(p.ServerPort);
      n.Country = c.Code;
      n.City = c.Name;
      if (auto uuid = decryptNodeUUID(p.UUID, token)) {
        n.UUID = std::move(*uuid);
      } else if (badCredentials++ == 0) {
        // Only the first cause is kept as text, later failures are just counted; the node itself
        // is still listed.
        firstBad = base::strformat("node %d: %v", p.ID, uuid.error());
      }
      n.Network = p.Network.empty() ? "tcp" : p.Network;
      n.Type = "none";
      n.TLS = p.TLS == 1;
      n.SNI = p.ServerName;
      // Every node of a country carries its flag: bounded in all, so that many nodes under a
      // large flag cannot multiply it without end.
      std::string flag;
      // A flag of exactly 64 KiB fits 32 times into the 2 MiB total, so the 33rd such node goes
      // without. An empty flag passes and is not counted as flagless.
      if (c.Flag.size() <= kMaxFlagBytes && flagBytes + c.Flag.size() <= kMaxNodeFlagBytes) {
        flag = c.Flag;
        flagBytes += flag.size();
      } else {
        ++flagless;
      }
      n.Extra = {{"available", p.Available == 1},
                 {"dynamic", p.Dynamic == 1},
                 {"product_id", p.ID},
                 {"is_vip", p.IsVIP == 1},
                 {"lock", p.Lock},
                 {"country_name", c.Name},
                 {"flag_svg", std::move(flag)},
                 {"weight", p.Weight},
                 {"load", p.Load ? wire::Json(*p.Load) : wire::Json()}};
      out.push_back(std::move(n));
    }
  }
  if (badCredentials == 1) base::logf("account nodes: %s", firstBad);
  if (badCredentials > 1)
    base::logf("account nodes: %s (and %d more nodes whose credential could not be opened)", firstBad,
               badCredentials - 1);
  if (flagless > 0) base::logf("account nodes: %d nodes listed without their country's flag (too large)", flagless);
  return out;
}

namespace {

// Keeps the first `limit` entries of a list; the number dropped.
size_t keepFirst(wire::Json& list, size_t limit) {
  // Anything but an array is left as it is and counts as nothing dropped.
  if (!list.is_array() || list.size() <= limit) return 0;
  size_t dropped = list.size() - limit;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
  return dropped;
}

}  // namespace

AcctNodeList readAcctNodes(wire::Json&& data, const std::string& token) {
  AcctNodeList out;
  if (!data.is_array()) return out;
  size_t droppedCountries = keepFirst(data, kMaxAcctCountries);
  size_t droppedNodes = 0, nodesLeft = kMaxAcctNodes, bigFlags = 0;
  std::vector<BackendCountry> decoded;
  decoded.reserve(data.size());
  std::vector<std::pair<int64_t, size_t>> byWeight;
  for (auto& raw : data) {
    if (raw.is_object()) {
      if (auto nodes = raw.find("nodes"); nodes != raw.end()) {
        // The node limit is shared by all countries: after one with 4000 nodes, a second with 1500
        // keeps 1000 and drops 500, and later ones are emptied. The cut also keeps the subtraction
        // below from going under zero.
        droppedNodes += keepFirst(*nodes, nodesLeft);
        if (nodes->is_array()) nodesLeft -= nodes->size();
      }
      // Emptied in the raw JSON before decoding, so the country list and the node records both
      // lose it.
      if (auto flag = raw.find("flag_svg");
          flag != raw.end() && flag->is_string() && flag->get_ref<const std::string&>().size() > kMaxFlagBytes) {
        *flag = "";
        ++bigFlags;
      }
    }
    BackendCountry c;
    (void)wire::fromJson(raw, c);  // a member of the wrong type keeps its zero value
    // The size before the push is this country's index in both `decoded` and `data`, since each
    // entry adds exactly one.
    byWeight.emplace_back(c.Weight, decoded.size());
    decoded.push_back(std::move(c));
  }
  if (droppedCountries > 0 || droppedNodes > 0)
    base::logf("account nodes: list cut to %d countries and %d nodes (%d countries and %d nodes dropped)", data.size(),
               kMaxAcctNodes - nodesLeft, droppedCountries, droppedNodes);
  if (bigFlags > 0) base::logf("account nodes: %d country flags over %d bytes dropped", bigFlags, kMaxFlagBytes);
  out.nodes = mapAcctNodes(decoded, token);
  decoded.clear();
  // Sorts weights with indexes instead of moving JSON about; `out.nodes` is already built and
  // keeps the received order.
  std::stable_sort(byWeight.begin(), byWeight.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [weight, at] : byWeight) out.countries.push_back(std::move(data[at]));
  return out;
}

}  // namespace core
