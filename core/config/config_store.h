// The live configuration of the running service: read by every handler, changed and written
// under one lock, so two requests never write the file at once or see a half-changed record.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/config/config.h"

namespace core {

class ConfigStore {
 public:
  // `push` hands a configuration to the routing engine (see push()).
  ConfigStore(std::string path, Config cfg, std::function<void(const Config&)> push);

  // A copy of the configuration in force.
  Config current() const;
  // Changes the configuration, then writes the file and the API cache, under one lock.
  void change(const std::function<void(Config&)>& fn);
  // Changes the configuration in force without writing anything.
  void changeInMemory(const std::function<void(Config&)>& fn);
  // Changes the configuration in force and the one last written alike, then writes the latter
  // and the API cache, under one lock. For a change that arrives from the side while the user
  // may be changing settings (the background registration): every change made through change()
  // meanwhile is kept, and what is held in memory only (changeInMemory, such as smart mode in
  // place of a stored "tun" without administrator rights) stays out of the file.
  void changeSaved(const std::function<void(Config&)>& fn);
  // Writes the file and the API cache as they stand. A failure is logged; the settings in
  // memory stay in force.
  void save();
  // Hands the configuration in force to the routing engine.
  void push();

  const std::string& path() const { return path_; }

 private:
  // Writes `file` to the path and the API state of the configuration in force.
  void saveLocked(const Config& file);

  const std::string path_;
  mutable std::mutex mu_;
  Config cfg_;
  Config saved_;  // as last written (at start: as loaded), without the changes held in memory only
  std::function<void(const Config&)> push_;
};

}  // namespace core
