// The configuration's side of the API cache: where the cache file of this configuration lives,
// and saving the configuration's account-service address and sign-in into it.
#pragma once

#include <string>

#include "core/config/config.h"
#include "lib/base/error.h"

namespace core {

// "cache.bin" in the configuration folder in use, else in configDir().
std::string apiCachePath();

// Records the configuration's address and sign-in in apiCachePath(), keeping where the address
// came from; an APIURL that gives no base address keeps the stored one. Fails with the cache's
// write error.
base::Error saveAPIState(const Config& cfg);

}  // namespace core
