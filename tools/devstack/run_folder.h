// The folder of one demo run: the client's configuration and everything the client keeps beside
// it, the client's log, and devstack.json (the addresses, for scripts and tests).
#pragma once

#include <string>

namespace devstack {

class RunFolder {
 public:
  // A fresh folder "run-XXXXXX" under `parent` (created when missing); throws
  // std::runtime_error when it cannot be made. Removed at the end unless `keep`.
  static RunFolder fresh(const std::string& parent, bool keep);
  // A folder the user names: created when missing, never removed.
  static RunFolder given(const std::string& path);

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Whether the end of the run removes it.
  bool removedAtEnd() const { return fresh_ && !keep_; }
  // At the end of the run: removes the folder when removedAtEnd() and the run was `clean`;
  // true when it is gone.
  bool finish(bool clean) const;

 private:
  RunFolder(std::string path, bool fresh, bool keep) : path_(std::move(path)), fresh_(fresh), keep_(keep) {}
  std::string path_;
  bool fresh_ = false;
  bool keep_ = false;
};

}  // namespace devstack
