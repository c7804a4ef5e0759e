// Reading the configuration at start-up, and the client's self-registration at the broker.
#pragma once

#include <string>

#include "core/config/config.h"
#include "core/start_stop.h"
#include "lib/base/result.h"

namespace core {

struct LoadedConfig {
  Config cfg;
  std::string path;  // the file in use
  std::string dir;   // its folder: the configuration folder for the rest of the process
};

// The start-up steps: defaults, the file, legacy members, the API cache, registration, the
// device identifier, then the file written back. A missing file means the defaults ("no config
// file PATH, starting with defaults"). Fails, leaving the file untouched, when it exists but
// cannot be read ("read config PATH: permission denied", the read error as cause), when it is
// not valid JSON ("bad config PATH"), and with errStartStopped() when `stop` is requested
// before the file is written back (a registration under way is abandoned).
base::Result<LoadedConfig> loadConfig(const std::string& pathArg, StartStop& stop);
base::Result<LoadedConfig> loadConfig(const std::string& pathArg);

// Registers at the broker when the configuration holds no credentials and no node is in use;
// on success stores them and writes the whole configuration to `path`. A failure is logged
// and leaves `cfg` as it was; so does a stop request, which abandons the call without a log line.
void ensureCredentials(Config& cfg, const std::string& path, StartStop& stop);
void ensureCredentials(Config& cfg, const std::string& path);

}  // namespace core
