// How the endpoint race behaves, read from the environment anew before every race.
#pragma once

#include <chrono>
#include <string>

namespace core {

struct ApiRaceOptions {
  std::string racer = "auto";                     // DORVINET_API_RACER: auto, direct, lambda or cache
  std::chrono::milliseconds timeout{8000};        // DORVINET_API_TIMEOUT: whole seconds
  bool noCache = false;                           // DORVINET_API_NO_CACHE: set to anything
  std::string proxy;                              // DORVINET_API_PROXY: a proxy URL
  std::string cachePath;                          // the API cache file
  std::string fixedURL;                           // DORVINET_API_URL: no race at all
  bool verifyTLS = true;                          // DORVINET_API_SKIP_TLS: set to anything
  std::string lambdaEndpoint;                     // DORVINET_LAMBDA_ENDPOINT, else the public one
  std::string directURL;                          // the built-in configuration URL
};

ApiRaceOptions apiRaceOptionsFromEnv(std::string cachePath);

}  // namespace core
