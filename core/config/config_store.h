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
  // Writes the file and the API cache as they stand. A failure is logged; the settings in
  // memory stay in force.
  void save();
  // Hands the configuration in force to the routing engine.
  void push();

  const std::string& path() const { return path_; }

 private:
  void saveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  Config cfg_;
  std::function<void(const Config&)> push_;
};

}  // namespace core
