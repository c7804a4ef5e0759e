// The pieces of an update: sources, downloads and cache files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/httpc/client.h"
#include "lib/net/context.h"

namespace china {

// A download is cut off here: a larger answer is refused as a whole.
inline constexpr size_t kMaxDownloadBytes = 16 << 20;

// The ordered sources of each list: the build settings, or the comma-separated URLs of
// DORVINET_RULES_DOMAIN_URLS / DORVINET_RULES_IP_URLS when those are set.
std::vector<std::string> domainSources();
std::vector<std::string> ipSources();

// The client of rule downloads: 60 s per request, 15 s to connect (TLS handshake included),
// HTTP/2 attempted, no cookies, the usual redirects, and never a proxy, whatever the environment
// says (the system proxy may point at this very program).
const httpc::Client& downloadClient();

// The body of the first source that answers 200 with a whole body of at most kMaxDownloadBytes,
// or the error of the last attempt: the request's own error, or "URL: HTTP status body-error"
// (body-error "<nil>" when the body was read whole).
base::Result<std::string> fetchFirst(const httpc::Client& client, const net::Context& ctx,
                                     const std::vector<std::string>& urls);

// Writes `path`.tmp and renames it over `path`; on failure the temporary file is removed.
base::Error writeAtomic(const std::string& path, std::string_view bytes);

// True when the cached domain file in `dir` was modified today (local calendar date).
bool updatedToday(const std::string& dir);

}  // namespace china
