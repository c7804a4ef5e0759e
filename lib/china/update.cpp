/*
 * Puts a rule set in use from the cache files or from a fresh download. Both routes parse the two
 * texts, refuse a set with too few rules, fill in source and date, and only then install it, so a
 * refused set leaves the current one in use. A download also rewrites the cache, after the check
 * and before the installation, which lets a later LoadCached start from the same texts.
 */
#include "lib/china/update.h"
#include "lib/base/files.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <mutex>

#include "lib/base/format.h"
#include "lib/china/download.h"
#include "lib/china/rule_set.h"

namespace china {
namespace {

std::mutex updateMu;

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// Both minimums are inclusive: 50000 domain rules with 3000 ranges pass, 49999 with any number of
// ranges do not. The counts are filled in by finish(), which parse() runs last.
bool sound(const ruleSet& set) { return set.info.Domains >= kMinDomains && set.info.IPRanges >= kMinIPRanges; }

std::string path(const std::string& dir, const char* file) { return dir + "/" + file; }

base::Timestamp modificationTime(const std::string& file) {
  struct stat st {};
  // A file that cannot be examined yields a default Timestamp rather than an error.
  if (::stat(file.c_str(), &st) != 0) return {};
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return base::Timestamp::local(base::Timestamp::Point(since));
}

}  // namespace

base::Error LoadCached(const std::string& dir) {
  auto domains = base::readFile(path(dir, kDomainCacheFile));
  auto ips = base::readFile(path(dir, kIPCacheFile));
  if (!domains || !ips) return base::Error::make("china: no cached rules");
  auto set = parse(std::move(*domains), *ips);
  if (!sound(*set))
    return base::errorf("china: cached rules look truncated (%d domains, %d ranges)", set->info.Domains,
                        set->info.IPRanges);
  // Filled in before installRuleSet(), because lookups read an installed set without taking a
  // lock.
  set->info.Source = "downloaded";
  set->info.UpdatedAt = modificationTime(path(dir, kDomainCacheFile));
  installRuleSet(std::move(set));
  return {};
}

UpdateResult Update(const net::Context& ctx, const std::string& dir) {
  std::lock_guard lock(updateMu);
  const httpc::Client& client = downloadClient();
  auto domains = fetchFirst(client, ctx, domainSources());
  if (!domains) return {false, base::errorf("china: download domains: %w", domains.error())};
  auto ips = fetchFirst(client, ctx, ipSources());
  if (!ips) return {false, base::errorf("china: download IPs: %w", ips.error())};

  auto set = parse(*domains, *ips);  // a copy: the texts are written to the cache below
  if (!sound(*set))
    return {false, base::errorf("china: downloaded rules look wrong (%d domains, %d ranges), keeping current",
                                set->info.Domains, set->info.IPRanges)};

  if (auto err = base::mkdirAll(dir, 0700)) return {false, err};
  const std::string domainFile = path(dir, kDomainCacheFile);
  const std::string ipFile = path(dir, kIPCacheFile);
  // A cache file that cannot be read counts as empty.
  bool changed = sha256(*domains) != sha256(base::readFile(domainFile).valueOr(std::string())) ||
                 sha256(*ips) != sha256(base::readFile(ipFile).valueOr(std::string()));

  // Both files are rewritten even when nothing changed: the domain file's date marks today's
  // update as done.
  if (auto err = writeAtomic(domainFile, *domains)) return {false, err};
  if (auto err = writeAtomic(ipFile, *ips)) return {false, err};

  set->info.Source = "downloaded";
  set->info.UpdatedAt = base::Timestamp::now();
  installRuleSet(std::move(set));
  // The comparison ran before the files were rewritten; done afterwards, it would find the digests
  // equal and report no change.
  return {changed, {}};
}

}  // namespace china
