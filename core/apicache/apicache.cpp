/*
 * Keeps the account address and sign-in in one sealed file. Loading runs from the file's bytes
 * through decodeAPICache to a checked record; saving first loads the old record, merges in what
 * the caller does not supply, then seals and replaces the file. The public load and save functions
 * take cacheMu and then call loadLocked.
 */
#include "core/apicache/apicache.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/apicache/address.h"
#include "lib/base/files.h"
#include "lib/base/format.h"

namespace core {

namespace {

// Every save is a read-modify-write of the whole file; one lock keeps two saves (and a load in
// between) from interleaving.
std::mutex cacheMu;

bool cutSuffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// The caller must hold cacheMu. The saves use this instead of loadAPICache because a std::mutex
// cannot be locked twice by one thread.
LoadedCache loadLocked(const std::string& path) {
  LoadedCache out;
  auto bytes = base::readFile(path);
  if (!bytes) {
    // A file that does not exist is no error: `found` stays false and `error` stays empty.
    if (!base::isNotExist(bytes.error())) out.error = bytes.error();
    return out;
  }
  auto rec = decodeAPICache(*bytes);
  if (!rec) {
    ::unlink(path.c_str());
    out.error = base::Error::make("缓存内容无效，已删除");
    return out;
  }
  out.found = true;
  out.record = std::move(*rec);
  return out;
}

base::Error writeSealed(const std::string& path, const ApiCache& rec) {
  // Sealing comes first, so when it fails the file on disk is not touched.
  auto sealed = encryptAPICache(wire::marshal(rec));
  if (!sealed) return sealed.error();
  return base::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
}

}  // namespace

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, or hours and minutes would both come out negative:
  // -12600 seconds gives "-03:30".
  if (off < 0) off = -off;
  return out + base::strformat("%s%02d:%02d", std::string(1, sign), off / 3600, (off % 3600) / 60);
}

base::Result<Bytes> encryptAPICache(std::string_view json) { return gcmSeal(json, ""); }
base::Result<std::string> decryptAPICache(std::string_view file) { return gcmOpen(file, ""); }

base::Result<ApiCache> decodeAPICache(std::string_view bytes) {
  // A cache written in plain JSON (not sealed) is read as well.
  auto opened = decryptAPICache(bytes);
  // The view points into `opened` or into the caller's bytes, so both must live until the JSON is
  // decoded.
  std::string_view json = opened ? std::string_view(*opened) : bytes;
  ApiCache rec;
  if (auto err = wire::unmarshal(json, rec)) return err;
  if (rec.URL.empty() || !validURL(rec.URL)) return base::errorf("cache url %q is not an http(s) URL", rec.URL);
  trimTrailingSlashes(rec.URL);
  for (std::string_view suffix : {"/api/config", "/config", "/api"}) {
    if (cutSuffix(rec.URL, suffix)) {
      trimTrailingSlashes(rec.URL);
      break;
    }
  }
  return rec;
}

LoadedCache loadAPICache(const std::string& path) {
  std::lock_guard lock(cacheMu);
  return loadLocked(path);
}

base::Error saveAPICache(const std::string& path, std::string_view baseURL, std::string_view learnedFrom) {
  std::lock_guard lock(cacheMu);
  ApiCache rec;
  rec.URL = std::string(baseURL);
  trimTrailingSlashes(rec.URL);
  rec.SavedAt = rfc3339Now();
  rec.LearnedFrom = std::string(learnedFrom);
  auto existing = loadLocked(path);
  if (existing.found) {  // the sign-in survives a change of address
    rec.Token = existing.record.Token;
    rec.Email = existing.record.Email;
  }
  if (auto err = base::mkdirAll(base::dirName(path), 0700)) return err;
  return writeSealed(path, rec);
}

base::Error saveAPISignIn(const std::string& path, std::string_view baseURL, std::string_view token,
                          std::string_view email) {
  std::lock_guard lock(cacheMu);
  auto existing = loadLocked(path);
  ApiCache rec;
  // When nothing was loaded, the existing record is blank and its fields are empty.
  rec.URL = baseURL.empty() ? existing.record.URL : std::string(baseURL);
  rec.Token = std::string(token);
  rec.Email = std::string(email);
  rec.SavedAt = rfc3339Now();
  rec.LearnedFrom = existing.record.LearnedFrom;
  return writeSealed(path, rec);
}

}  // namespace core
