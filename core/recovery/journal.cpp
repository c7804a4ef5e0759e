/*
 * Keeps a file describing the network settings now changed, so they can be put back if the program
 * ends before doing so. put() holds the parts in memory and rewrites the whole file on each
 * change, deleting it when no part is left. restoreLeftovers uses the recorded process and boot to
 * tell whether the file still has a live owner; if not, restoreFromJournal undoes the parts and
 * removes the file.
 */
#include "core/recovery/journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/sysproxy/sysproxy.h"
#include "core/tunroute/route_switch.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "platform/system.h"

namespace core {

RecoveryJournal::RecoveryJournal(std::string path) : path_(std::move(path)) {}

// A null record drops the part; any other replaces what was stored under that name. The lock is
// held through the file write, so concurrent changes reach the disk in the order they were made. A
// failed write or removal is only logged, and the change stays in memory.
void RecoveryJournal::put(const std::string& part, const wire::Json& record) {
  std::lock_guard lock(mu_);
  if (record.is_null()) {
    parts_.erase(part);
  } else {
    parts_[part] = record;
  }
  if (parts_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      base::logf("recovery journal: remove %s: %s", path_, std::strerror(errno));
    return;
  }
  wire::Json doc = {{"pid", static_cast<int>(::getpid())}, {"boot", platform::bootId()}, {"parts", parts_}};
  // In one step and on disk before it counts (a power loss leaves the old journal or the new one),
  // readable by the user alone: it names their own proxy servers.
  if (auto err = base::writeFileAtomic(path_, wire::dump(doc, 2) + "\n", 0600)) base::logf("recovery journal: %v", err);
}

// Answers from memory, not from the file, so a journal left by an earlier run does not show up
// here. An unknown part gives null.
wire::Json RecoveryJournal::get(const std::string& part) const {
  std::lock_guard lock(mu_);
  auto it = parts_.find(part);
  return it == parts_.end() ? wire::Json() : *it;
}

std::string recoveryJournalPath(const std::string& cfgPath) {
  return base::dirName(cfgPath) + "/network-restore.json";
}

namespace {

base::Result<wire::Json> readJournal(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return text.error();
  auto doc = wire::parse(*text);
  // The order matters: "parts" is indexed only once the document is known to be an object that
  // contains it. Callers rely on this and index it unchecked.
  if (!doc || !doc->is_object() || !doc->contains("parts") || !(*doc)["parts"].is_object())
    return base::errorf("%s is not a recovery journal", path);
  return doc;
}

}  // namespace

bool restoreFromJournal(const std::string& path) {
  auto doc = readJournal(path);
  if (!doc) {
    // No file is the ordinary case and stays silent; one that exists but could not be read or
    // parsed is logged.
    if (::access(path.c_str(), F_OK) == 0) base::logf("recovery journal: %v", doc.error());
    return false;
  }
  const wire::Json& parts = (*doc)["parts"];
  // The reverse of the order they are made in: TUN mode's routes and DNS came after the proxy.
  if (auto it = parts.find(kJournalTun); it != parts.end()) {
    undoRecordedRoutes(*it);
    base::logf("recovery: TUN routes and DNS put back");
  }
  if (auto it = parts.find(kJournalSystemProxy); it != parts.end()) {
    if (auto err = restoreSystemProxy(*it)) base::logf("recovery: system proxy: %v", err);
    else base::logf("recovery: system proxy put back");
  }
  if (::unlink(path.c_str()) != 0) base::logf("recovery journal: remove %s: %s", path, std::strerror(errno));
  return true;
}

void restoreLeftovers(const std::string& path) {
  auto doc = readJournal(path);
  if (!doc) {
    if (::access(path.c_str(), F_OK) == 0) base::logf("recovery journal: %v", doc.error());
    return;
  }
  int pid = doc->value("pid", 0);
  bool sameBoot = doc->value("boot", std::string()) == platform::bootId();
  // A process number identifies its owner only within one boot, as numbers are handed out afresh
  // after a restart. They are also reused, so a record bearing this process's own number is not
  // taken for another live owner.
  if (sameBoot && pid != ::getpid() && platform::processRunning(pid)) {
    base::logf("recovery: %s belongs to running process %d; left alone", path, pid);
    return;
  }
  base::logf("recovery: an earlier run ended without restoring the network settings; restoring them now");
  restoreFromJournal(path);
}

}  // namespace core
