/*
 * Makes or adopts the folder of a run, and deletes it at the end only if it was made fresh, is not
 * to be kept and the run was clean.
 */
#include "tools/devstack/run_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace devstack {

RunFolder RunFolder::fresh(const std::string& parent, bool keep) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::string tmpl = std::filesystem::absolute(parent).lexically_normal().string() + "/run-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place, so tmpl is the real path afterwards; a parent that
  // could not be created shows up here as its failure.
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot make a run folder under " + parent + ": " + std::strerror(errno));
  return RunFolder(tmpl, true, keep);
}

RunFolder RunFolder::given(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!std::filesystem::is_directory(path)) throw std::runtime_error("cannot make the folder " + path);
  return RunFolder(std::filesystem::absolute(path).lexically_normal().string(), false, true);
}

bool RunFolder::finish(bool clean) const {
  if (!removedAtEnd() || !clean) return false;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  return !ec;
}

}  // namespace devstack
