/*
 * Links the configuration to the API cache, passing the address on in its base form.
 */
#include "core/config/api_state.h"

#include "core/apicache/address.h"
#include "core/apicache/apicache.h"
#include "lib/base/files.h"

namespace core {

std::string apiCachePath() {
  // Empty until setConfigFolderInUse has set a folder.
  std::string dir = configFolderInUse();
  if (dir.empty()) dir = configDir();
  return base::joinPath(dir, "cache.bin");
}

base::Error saveAPIState(const Config& cfg) {
  return saveAPISignIn(apiCachePath(), apiURLToBase(cfg.APIURL), cfg.APIToken, cfg.APIEmail);
}

}  // namespace core
