// What this process has changed in the system — the system proxy, TUN mode's routes and DNS —
// kept in a file, so that whoever comes after a crash can put it back: the watcher process when
// this one dies however it dies, or the next start (restoreLeftovers). Each part is a record its
// owner keeps current; the file holds them all with the writer's process and boot, and is gone
// when no part is left (a clean shut-down leaves no file).
#pragma once

#include <mutex>
#include <string>

#include "lib/base/json.h"

namespace core {

inline constexpr const char* kJournalSystemProxy = "system_proxy";   // the user's settings, and ours (withOurSettings)
inline constexpr const char* kJournalTun = "tun";                    // a route switch's undo record

class RecoveryJournal {
 public:
  explicit RecoveryJournal(std::string path);
  RecoveryJournal(const RecoveryJournal&) = delete;
  RecoveryJournal& operator=(const RecoveryJournal&) = delete;

  // Sets one part (null removes it) and replaces the file in one step, before returning. A
  // failed write is logged ("recovery journal: %v") and the caller's change goes ahead.
  void put(const std::string& part, const wire::Json& record);
  // The part as last put; null when there is none.
  wire::Json get(const std::string& part) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mu_;
  wire::Json parts_ = wire::Json::object();
};

// The journal beside the configuration file `cfgPath`.
std::string recoveryJournalPath(const std::string& cfgPath);

// Puts back what the journal at `path` records — TUN mode's routes and DNS first, then the
// system proxy as it was before — and removes the file. False when there is no journal (or it
// cannot be read as one: then it is left for a person to look at).
bool restoreFromJournal(const std::string& path);

// At start-up: restores a journal left by a process that is gone (one that still runs, such as
// another instance on the same configuration, is left alone).
void restoreLeftovers(const std::string& path);

}  // namespace core
