#include "core/config/load.h"

#include "core/apicache/address.h"
#include "core/apicache/apicache.h"
#include "core/config/api_state.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/jrpc/client.h"
#include "lib/protocol/records.h"

namespace core {

void ensureCredentials(Config& cfg, const std::string& path, StartStop& stop) {
  if ((cfg.UID != 0 && !cfg.Secret.empty()) || !cfg.DirectNode.Address.empty()) return;
  jrpc::Client broker(cfg.BrokerURL, std::chrono::seconds(30));
  broker.cancelWith(stop.token());
  protocol::RegisterResult reg;
  wire::Json empty = wire::Json::object();
  if (auto err = broker.Call("v1.register_user", &empty, &reg)) {
    if (!stop.stopped()) base::logf("auto-register failed: %v", err);
    return;
  }
  cfg.UID = reg.UID;
  cfg.Secret = reg.Secret;
  {
    auto uncut = stop.uncut();
    (void)writeConfig(cfg, path);  // logged; the next save writes them again
  }
  base::logf("auto-registered as uid=%d (saved to %s)", cfg.UID, path);
}

void ensureCredentials(Config& cfg, const std::string& path) {
  StartStop never;
  ensureCredentials(cfg, path, never);
}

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
  ensureCredentials(cfg, out.path, stop);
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
