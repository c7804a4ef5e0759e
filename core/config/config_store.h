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
  // Changes the configuration in force and the one last written alike, then writes the latter
  // and the API cache, under one lock. What is held in memory only (changeInMemory: smart mode in
  // place of a stored "tun" without administrator rights, a node only put in place) stays out of
  // the file, whatever else is changed; a change from the side (the background registration)
  // keeps every change made meanwhile.
  void change(const std::function<void(Config&)>& fn);
  // Changes the configuration in force without writing anything; later changes do not write it
  // either (save() does).
  void changeInMemory(const std::function<void(Config&)>& fn);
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
