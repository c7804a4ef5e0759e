#include "core/config/config_store.h"

#include "core/config/api_state.h"
#include "lib/base/log.h"

namespace core {

ConfigStore::ConfigStore(std::string path, Config cfg, std::function<void(const Config&)> push)
    : path_(std::move(path)), cfg_(std::move(cfg)), push_(std::move(push)) {}

Config ConfigStore::current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void ConfigStore::saveLocked() {
  if (auto err = writeConfig(cfg_, path_)) base::logf("save config %s: %v", path_, err);
  if (auto err = saveAPIState(cfg_)) base::logf("api cache: state write failed: %v", err);
}

void ConfigStore::change(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  fn(cfg_);
  saveLocked();
}

void ConfigStore::changeInMemory(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  fn(cfg_);
}

void ConfigStore::save() {
  std::lock_guard lock(mu_);
  saveLocked();
}

void ConfigStore::push() {
  if (push_) push_(current());
}

}  // namespace core
