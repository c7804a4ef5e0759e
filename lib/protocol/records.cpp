#include "lib/protocol/records.h"

#include "lib/base/encoding.h"

namespace protocol {

std::string ExitRoute::EncodeTarget() const {
  return std::string(kExitTargetPrefix) + base::base64Encode(wire::marshal(*this), base::B64::UrlRaw);
}

bool ExitRoute::ParseTarget(std::string_view target) {
  if (target.substr(0, kExitTargetPrefix.size()) != kExitTargetPrefix) return false;
  auto raw = base::base64Decode(target.substr(kExitTargetPrefix.size()), base::B64::UrlRaw);
  if (!raw) return false;
  ExitRoute parsed;
  std::string_view json(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (wire::unmarshal(json, parsed) || parsed.Hostname.empty()) return false;
  *this = std::move(parsed);
  return true;
}

HostPort SplitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return {};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)), true};
}

std::optional<double> NodeDescriptor::extraNumber(const std::string& key) const {
  auto it = Extra.find(key);
  if (it == Extra.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

std::optional<std::string> NodeDescriptor::extraText(const std::string& key) const {
  auto it = Extra.find(key);
  if (it == Extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<bool> NodeDescriptor::extraBool(const std::string& key) const {
  auto it = Extra.find(key);
  if (it == Extra.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

}  // namespace protocol
