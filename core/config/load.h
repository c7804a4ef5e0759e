// Reading the configuration at start-up. Registering at the broker is not part of it: see
// registration.h.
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

// The start-up steps: defaults, the file, legacy members, the API cache, the device identifier,
// then the file written back (on a first start without the relay network's credentials, which
// the running service then asks the broker for: see Registration). A missing file means the
// defaults ("no config file PATH, starting with defaults"). Fails, leaving the file untouched,
// when it exists but cannot be read ("read config PATH: permission denied", the read error as
// cause), when it is not valid JSON ("bad config PATH"), and with errStartStopped() when `stop`
// is requested before the file is written back.
base::Result<LoadedConfig> loadConfig(const std::string& pathArg, StartStop& stop);
base::Result<LoadedConfig> loadConfig(const std::string& pathArg);

}  // namespace core
