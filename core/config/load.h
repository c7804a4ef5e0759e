// Reading the configuration at start-up, and the client's self-registration at the broker.
#pragma once

#include <string>

#include "core/config/config.h"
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
// cannot be read ("read config PATH: permission denied", the read error as cause) and when it
// is not valid JSON ("bad config PATH").
base::Result<LoadedConfig> loadConfig(const std::string& pathArg);

// Registers at the broker when the configuration holds no credentials and no node is in use;
// on success stores them and writes the whole configuration to `path`. A failure is logged
// and leaves `cfg` as it was.
void ensureCredentials(Config& cfg, const std::string& path);

}  // namespace core
