#include "core/discovery/options.h"

#include <charconv>
#include <cstdlib>

#include "core/apicache/address.h"
#include "core/discovery/lambda.h"
#include "core/discovery/resolve.h"

namespace core {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A whole number of seconds as written: an optional sign and digits, nothing else.
bool parseSeconds(const std::string& text, long long& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last;
}

}  // namespace

ApiRaceOptions apiRaceOptionsFromEnv(std::string cachePath) {
  ApiRaceOptions o;
  if (std::string racer = trimSpace(env("DORVINET_API_RACER")); !racer.empty()) o.racer = racer;
  long long seconds = 0;
  // Above some thirty years the milliseconds would overflow; no race waits that long anyway.
  if (parseSeconds(env("DORVINET_API_TIMEOUT"), seconds) && seconds > 0 && seconds <= 1'000'000'000)
    o.timeout = std::chrono::seconds(seconds);
  o.noCache = !env("DORVINET_API_NO_CACHE").empty();
  o.proxy = trimSpace(env("DORVINET_API_PROXY"));
  o.cachePath = std::move(cachePath);
  o.fixedURL = trimSpace(env("DORVINET_API_URL"));
  o.verifyTLS = env("DORVINET_API_SKIP_TLS").empty();
  o.lambdaEndpoint = trimSpace(env("DORVINET_LAMBDA_ENDPOINT"));
  if (o.lambdaEndpoint.empty()) o.lambdaEndpoint = std::string(kLambdaEndpoint);
  o.directURL = defaultConfigURL();
  return o;
}

}  // namespace core
