/*
 * Keeps the record in force, cfg_, and the record last written, saved_, under one mutex: change()
 * edits both, changeInMemory() only the first, and save() copies the first over the second.
 */
#include "core/config/config_store.h"

#include "core/config/api_state.h"
#include "lib/base/log.h"

namespace core {

ConfigStore::ConfigStore(std::string path, Config cfg, std::function<void(const Config&)> push)
    : path_(std::move(path)), cfg_(cfg), saved_(std::move(cfg)), push_(std::move(push)) {}

Config ConfigStore::current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void ConfigStore::saveLocked(const Config& file) {
  saved_ = file;
  if (auto err = writeConfig(saved_, path_)) base::logf("save config %s: %v", path_, err);
  if (auto err = saveAPIState(cfg_)) base::logf("api cache: state write failed: %v", err);
}

void ConfigStore::change(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  // fn runs twice under the lock, so it must bear repetition and must not call the store, whose
  // mutex is not recursive.
  fn(cfg_);
  Config file = saved_;
  fn(file);
  saveLocked(file);
}

void ConfigStore::changeInMemory(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  fn(cfg_);
}

void ConfigStore::save() {
  std::lock_guard lock(mu_);
  saveLocked(cfg_);
}

void ConfigStore::push() {
  if (push_) push_(current());
}

}  // namespace core
