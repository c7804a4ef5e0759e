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
  return at == s.size();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

base::Result<std::string> decryptNodeUUID(std::string_view credential, std::string_view token) {
  if (credential.empty() || isPlainUUID(credential)) return std::string(credential);
  auto sealed = base::base64Decode(credential, base::B64::Std);
  if (!sealed) return base::Error::make("node uuid: illegal base64 data");
  auto opened = gcmOpen({reinterpret_cast<const char*>(sealed->data()), sealed->size()}, token);
  if (!opened) return base::errorf("node uuid: %w", opened.error());
  return std::move(*opened);
}

std::vector<protocol::NodeDescriptor> mapAcctNodes(const std::vector<backendCountry>& countries,
                                                   const std::string& token) {
  std::vector<protocol::NodeDescriptor> out;
  for (const auto& c : countries) {
    for (const auto& p : c.Nodes) {
      protocol::NodeDescriptor n;
      n.ID = "api-" + std::to_string(p.ID);
      n.Name = p.Name;
      n.Protocol = lower(p.Protocol);
      n.Address = p.Server;
      n.Port = static_cast<int>(p.ServerPort);
      n.Country = c.Code;
      n.City = c.Name;
      if (auto uuid = decryptNodeUUID(p.UUID, token))
        n.UUID = std::move(*uuid);
      else
        base::logf("account nodes: node %d: %v", p.ID, uuid.error());
      n.Network = p.Network.empty() ? "tcp" : p.Network;
      n.Type = "none";
      n.TLS = p.TLS == 1;
      n.SNI = p.ServerName;
      n.Extra = {{"available", p.Available == 1},
                 {"dynamic", p.Dynamic == 1},
                 {"product_id", p.ID},
                 {"is_vip", p.IsVIP == 1},
                 {"lock", p.Lock},
                 {"country_name", c.Name},
                 {"flag_svg", c.Flag},
                 {"weight", p.Weight},
                 {"load", p.Load ? wire::Json(*p.Load) : wire::Json()}};
      out.push_back(std::move(n));
    }
  }
  return out;
}

}  // namespace core
