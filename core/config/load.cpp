#include "core/config/load.h"

#include "core/apicache/address.h"
#include "core/apicache/apicache.h"
#include "core/config/api_state.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"

namespace core {

base::Result<LoadedConfig> loadConfig(const std::string& pathArg, StartStop& stop) {
  LoadedConfig out;
  out.path = pathArg.empty() ? defaultCfgPath() : pathArg;
  out.dir = base::dirName(out.path);
  // A path given on the command line may name a folder that does not exist yet; create it as
  // the default folder is created, or every save of this run would fail.
  if (!pathArg.empty()) (void)base::mkdirAll(out.dir, 0700);
  setConfigFolderInUse(out.dir);

  Config& cfg = out.cfg;
  bool legacyAPI = false;
  auto text = base::readFile(out.path);
  if (!text) {
    // Only a missing file means a first start. A file that is there but cannot be read holds
    // the user's settings and credentials: writing defaults over it would lose them.
    if (!base::isNotExist(text.error())) {
      auto cause = text.error();
      return base::Error::wrap(base::strformat("read config %s: %s", out.path, base::osErrorText(cause.code())),
                               cause);
    }
    base::logf("no config file %s, starting with defaults", out.path);
  } else {
    auto decoded = decodeConfig(*text);
    if (!decoded) return base::errorf("bad config %s", out.path);
    cfg = std::move(decoded->cfg);
    legacyAPI = decoded->legacyAPI;
  }
  if (stop.stopped()) return errStartStopped();
  // The cache wins over the legacy members.
  auto cache = loadAPICache(apiCachePath());
  if (cache.found) {
    if (!cache.record.URL.empty()) cfg.APIURL = apiBaseToURL(cache.record.URL);
    if (!cache.record.Token.empty()) cfg.APIToken = cache.record.Token;
    if (!cache.record.Email.empty()) cfg.APIEmail = cache.record.Email;
  }
  if (legacyAPI) {
    auto uncut = stop.uncut();
    if (auto err = saveAPIState(cfg)) base::logf("api cache: migration failed: %v", err);
  }
  if (cfg.DeviceID.empty()) cfg.DeviceID = newDeviceID();
  cfg.DirectNode = {};
  auto uncut = stop.uncut();
  if (stop.stopped()) return errStartStopped();
  (void)writeConfig(cfg, out.path);  // logged; the settings in memory stay in force
  return out;
}

base::Result<LoadedConfig> loadConfig(const std::string& pathArg) {
  StartStop never;
  return loadConfig(pathArg, never);
}

}  // namespace core
