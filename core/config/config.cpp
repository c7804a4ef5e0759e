#include "core/config/config.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/settings/build_settings.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "platform/system.h"

namespace core {

Config::Config() : APIURL(defaultAPIURL()) {}

std::string defaultAPIURL() { return "https://" + std::string(settings::kAPIHost) + "/api"; }

std::string encodeConfig(const Config& cfg) { return wire::marshal(cfg, 2); }

namespace {
// Members written by older versions; they now live in the API cache.
struct LegacyAPIMembers {
  std::string APIURL, APIToken, APIEmail;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("api_url", &LegacyAPIMembers::APIURL),
                      wire::field("api_token", &LegacyAPIMembers::APIToken),
                      wire::field("api_email", &LegacyAPIMembers::APIEmail)};
  }
};
}  // namespace

base::Result<DecodedConfig> decodeConfig(std::string_view bytes) {
  DecodedConfig out;
  if (auto err = wire::unmarshal(bytes, out.cfg)) return err;
  // These two are left out of the file when empty and so come back as their defaults on the next
  // start; an empty one read now means the same, or a save and a restart would change the
  // setting (and an empty DNS server or listen address is of no use).
  const Config defaults;
  if (out.cfg.Socks5Addr.empty()) out.cfg.Socks5Addr = defaults.Socks5Addr;
  if (out.cfg.DnsUpstream.empty()) out.cfg.DnsUpstream = defaults.DnsUpstream;
  // A second reading for the legacy members alone; when it fails they are simply not there.
  LegacyAPIMembers legacy;
  if (wire::unmarshal(bytes, legacy)) return out;
  if (!legacy.APIURL.empty()) out.cfg.APIURL = legacy.APIURL;
  if (!legacy.APIToken.empty()) out.cfg.APIToken = legacy.APIToken;
  if (!legacy.APIEmail.empty()) out.cfg.APIEmail = legacy.APIEmail;
  out.legacyAPI = !legacy.APIURL.empty() || !legacy.APIToken.empty() || !legacy.APIEmail.empty();
  return out;
}

base::Error writeConfig(const Config& cfg, const std::string& path) {
  auto err = base::writeFileAtomic(path, encodeConfig(cfg), 0600);
  if (err) base::logf("save config %s: %v", path, err);
  return err;
}

namespace {

std::mutex folderMu;
std::string folderInUse;

}  // namespace

std::string configDir() {
  std::string root = platform::userConfigFolder();
  if (root.empty()) return ".";
  std::string dir = base::joinPath(root, "DorvinetVPN");
  if (base::mkdirAll(dir, 0700)) return ".";
  return dir;
}

std::string defaultCfgPath() {
  std::string dir = configDir();
  std::string path = base::joinPath(dir, "dorvinet-client.json");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return path;  // present, or cannot tell
  std::string old = base::joinPath(dir, "talvex-client.json");
  if (::stat(old.c_str(), &st) != 0) return path;
  if (std::rename(old.c_str(), path.c_str()) != 0) {
    auto err = base::Error::fromCode(std::error_code(errno, std::generic_category()));
    base::logf("migrate config %s -> %s: %v", old, path, err);
  }
  return path;
}

std::string configFolderInUse() {
  std::lock_guard lock(folderMu);
  return folderInUse;
}

void setConfigFolderInUse(const std::string& dir) {
  std::lock_guard lock(folderMu);
  folderInUse = dir;
}

std::string newDeviceID() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The system's random source failing is not something to paper over with a weak id.
    std::abort();
  }
  return "dv-" + base::hexEncode(raw);
}

std::string deviceNameFrom(const std::string& hostname) {
  if (hostname.empty() || hostname == "localhost") return "mac";
  return hostname;
}

std::string deviceName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "mac";
  return deviceNameFrom(buf);
}

}  // namespace core
