// Fetching the account service's configuration document for the endpoint race: the race's
// HTTP clients, one fetch with its redirects, and reading the "api" member of a document.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/httpc/client.h"

namespace core {

// The longest configuration document read; the rest is not read.
inline constexpr size_t kMaxRaceDocument = 1 << 20;

// One route's outcome: the document's data, the time the route took, or its error. The route's
// name is filled in by the race.
struct RaceResult {
  std::string name;
  std::string data;
  std::chrono::nanoseconds elapsed{0};
  base::Error err;
};

// How a route's fetch ends: its document (or error), stamped with the time since `start`.
RaceResult finishRoute(std::chrono::steady_clock::time_point start, base::Result<std::string> data);

// A client of its own for the race: never the environment's proxy settings; every request
// through `proxy` when it parses as a URL; certificate checks off when asked; the time limit
// given; redirects not followed (the 3xx answer is returned).
std::shared_ptr<httpc::Client> newRaceClient(const std::string& proxy, bool skipCertificateCheck,
                                             std::chrono::milliseconds limit);

// One configuration fetch, bound to `ctx` (its cancel ends the fetch at once, its deadline limits
// it): GET with "accept: application/json", up to three redirects followed,
// the body read as far as it goes; a 200 answer unwrapped (unwrapAny), any other status the
// error "HTTP %d: %s".
RaceResult fetchGeneric(const base::CancelPtr& ctx, const httpc::Client& client, std::string_view url);

// The document's "api" member when it is a text that, trimmed, is a valid http(s) URL: returned
// trimmed and without trailing "/"; nullopt otherwise.
std::optional<std::string> parseFirstAPI(std::string_view data);

}  // namespace core
