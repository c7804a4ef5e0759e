#include "core/control/links.h"

#include "core/apicache/address.h"
#include "platform/system.h"

namespace core {

bool safeHTTPURL(std::string_view text) {
  auto u = parseURL(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

base::Error openURL(const std::string& url) { return platform::openURL(url); }

}  // namespace core
