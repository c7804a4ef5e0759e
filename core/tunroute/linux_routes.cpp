/*
 * Switches Linux routing and the resolver file over to the TUN device and back, keeping an undo
 * record that is reported before each step it covers. activate() adds host routes for the bypass
 * addresses, then the half-space routes through addRecorded(), and finally rewrites the resolver
 * file. record_ is the shared state: it holds the inverse `ip` commands in order and what the
 * resolver file was before. undoLinuxRecord() works from such a record alone, so one read back
 * with linuxRecordFromJson() can be undone without the switch that made it.
 */
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/tunroute/commands.h"
#include "core/tunroute/route_switch.h"
#include "lib/base/encoding.h"
#include "lib/base/format.h"
#include "lib/base/log.h"

namespace core {

std::string tunnelResolverFile() {
  return std::string("# Set by Dorvinet while TUN mode is on; the original returns when it ends.\n") + "nameserver " +
         kTunDnsIP + "\n";
}

std::optional<LinuxGateway> parseLinuxDefaultRoute(const std::string& ipOutput) {
  std::istringstream lines(ipOutput);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty() || w[0] != "default") continue;
    LinuxGateway gw;
    // Stops one word early so that w[i + 1] exists even when "via" or "dev" ends the line.
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "via") gw.via = w[i + 1];
      if (w[i] == "dev") gw.dev = w[i + 1];
    }
    if (!gw.via.empty()) return gw;
  }
  return std::nullopt;
}

DefaultRoute defaultRouteLinux() {
  auto r = runCmd("ip", {"-4", "route", "show", "default"});
  if (r.err) return {};
  auto gw = parseLinuxDefaultRoute(r.out);
  if (!gw) return {};
  return {gw->via, gw->dev};
}

namespace {

std::optional<LinuxGateway> defaultGateway(const char* family) {
  auto r = runCmd("ip", {family, "route", "show", "default"});
  if (r.err) return std::nullopt;
  return parseLinuxDefaultRoute(r.out);
}

bool isIPv4(const std::string& ip) {
  in_addr a{};
  return ::inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

std::string readWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces `path` by a new file with `content` in one step (a reader never sees half a file).
base::Error replaceFile(const std::string& path, const std::string& content, unsigned mode) {
  // The temporary file sits beside `path` because rename() replaces a file in one step only within
  // the same filesystem.
  std::string tmp = path + ".dorvinet-tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return base::errorf("write %s: %s", tmp, std::strerror(errno));
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose() stands first so that the file is closed even after a short write; its result counts
  // because buffered data may fail to reach the file only then.
  ok = (std::fclose(f) == 0) && ok;
  // The mode is set before the rename, so the file appears under its real name with its final
  // permissions.
  if (!ok || ::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink() may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::errorf("write %s: %s", path, std::strerror(e));
  }
  return {};
}

// Keeps the resolver file as it is in `rec`, calls `kept`, and points the file at the tunnel's
// resolver.
base::Error pointResolverAtTunnel(const std::string& path, LinuxRouteRecord& rec, const std::function<void()>& kept) {
  struct stat st{};
  // lstat() looks at the link itself; stat() would follow it, and the link would be lost when the
  // file is replaced.
  rec.resolvExisted = ::lstat(path.c_str(), &st) == 0;
  if (rec.resolvExisted && S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::errorf("read link %s: %s", path, std::strerror(errno));
    // readlink() writes no terminator, so the string is cut to the returned length.
    target.resize(static_cast<size_t>(n));
    rec.resolvLinkTarget = target;
  } else if (rec.resolvExisted) {
    bool ok = false;
    rec.resolvContent = readWhole(path, &ok);
    if (!ok) return base::errorf("read %s: %s", path, std::strerror(errno));
    // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
    rec.resolvMode = st.st_mode & 07777;
  }
  rec.resolvPath = path;
  rec.resolvWritten = tunnelResolverFile();
  // The record has to be complete and reported before the file changes, so an interruption after
  // the write still leaves the old content known. Setting resolvPath above is what makes
  // linuxRecordJson() include the resolver fields.
  kept();
  auto err = replaceFile(path, rec.resolvWritten, 0644);
  // An empty path marks the resolver file as untouched, so restoreResolver() will leave it alone.
  if (err) rec.resolvPath.clear();
  return err;
}

// Whether the file at `path` still holds what this client wrote there.
bool stillOurs(const std::string& path, const std::string& written) {
  struct stat st {};
  // replaceFile() leaves a regular file, so a symbolic link here means that something else has
  // replaced it since.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool ok = false;
  std::string now = readWhole(path, &ok);
  return ok && now == written;
}

void restoreResolver(const LinuxRouteRecord& rec) {
  if (rec.resolvPath.empty()) return;
  const std::string& path = rec.resolvPath;
  // Someone else (the network manager, joining another network) wrote the file since: theirs is
  // newer than the one this client kept.
  if (!stillOurs(path, rec.resolvWritten.empty() ? tunnelResolverFile() : rec.resolvWritten)) {
    base::logf("tun: %s was changed while TUN mode was on; the newer file stays", path);
    return;
  }
  if (rec.resolvLinkTarget) {
    // symlink() cannot overwrite an existing name, so the link is made under a temporary name,
    // cleared beforehand, and then renamed over the file.
    std::string tmp = path + ".dorvinet-tmp";
    ::unlink(tmp.c_str());
    if (::symlink(rec.resolvLinkTarget->c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
      ::unlink(tmp.c_str());
  } else if (rec.resolvExisted) {
    (void)replaceFile(path, rec.resolvContent, rec.resolvMode);
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

void undoLinuxRecord(const LinuxRouteRecord& record) {
  // Runs backwards: entries [host, half A, half B] are undone as B, A, host, so the bypass routes
  // outlast the half-space routes. Failures are ignored, because a recorded route may never have
  // been added or may be gone already.
  for (auto it = record.undo.rbegin(); it != record.undo.rend(); ++it) runCmd("ip", *it);
  restoreResolver(record);
}

LinuxRouteSwitch::LinuxRouteSwitch(RouteTarget target, std::string resolvPath)
    : target_(std::move(target)), resolvPath_(std::move(resolvPath)) {}

base::Error LinuxRouteSwitch::activate() {
  record_ = {};
  // Read before the half-space routes exist, so these are the physical network's gateways.
  auto gw4 = defaultGateway("-4");
  std::optional<LinuxGateway> gw6;
  // Remembers that the question was asked, so a machine without an IPv6 default route is not
  // queried again for each further IPv6 address.
  bool gw6Asked = false;
  for (const auto& ip : target_.bypassIPs) {
    bool v4 = isIPv4(ip);
    if (!v4 && !gw6Asked) {
      gw6 = defaultGateway("-6");
      gw6Asked = true;
    }
    const auto& gw = v4 ? gw4 : gw6;
    // With no gateway for this family the address gets no host route, and activation continues.
    if (!gw) continue;
    std::string host = ip + (v4 ? "/32" : "/128");
    const char* family = v4 ? "-4" : "-6";
    std::vector<std::string> add{family, "route", "add", host, "via", gw->via};
    if (!gw->dev.empty()) {
      add.push_back("dev");
      add.push_back(gw->dev);
    }
    // Not undone when it fails: the route may be the user's own, already there.
    (void)addRecorded(add, {family, "route", "del", host});
  }
  for (const char* half : kTunHalfSpaces) {
    auto r = addRecorded({"-4", "route", "add", half, "dev", target_.device}, {"-4", "route", "del", half, "dev", target_.device});
    if (auto err = commandError(r)) {
      // A missing IPv4 half makes activation fail, so the routes added so far are taken back and
      // the record is withdrawn before returning. The IPv6 halves below are optional and merely
      // logged.
      undoLinuxRecord(record_);
      record_ = {};
      report(nullptr);
      return err;
    }
  }
  for (const char* half : kTunHalfSpaces6) {
    auto r = addRecorded({"-6", "route", "add", half, "dev", target_.device},
                         {"-6", "route", "del", half, "dev", target_.device});
    if (auto err = commandError(r)) {
      base::logf("tun: IPv6 is not captured: %v", err);
      break;
    }
  }
  // DNS failures leave the routes working.
  auto err = pointResolverAtTunnel(resolvPath_, record_, [this] { report(linuxRecordJson(record_)); });
  // The callback may already have reported the resolver fields; this replaces that record with one
  // that lacks them, since the file was not changed.
  if (err) report(linuxRecordJson(record_));
  return {};
}

// The undo command is recorded and reported before the route is added, so a process that dies in
// between leaves a record that covers the route. If the add fails, the entry just pushed is the
// last one and is removed again. Callers read the returned output to decide whether the failure
// matters.
platform::CommandOutput LinuxRouteSwitch::addRecorded(const std::vector<std::string>& add, std::vector<std::string> undo) {
  record_.undo.push_back(std::move(undo));
  report(linuxRecordJson(record_));
  auto r = runCmd("ip", add);
  if (r.err) {
    record_.undo.pop_back();
    report(linuxRecordJson(record_));
  }
  return r;
}

void LinuxRouteSwitch::followGateway(const DefaultRoute& gw) {
  for (const auto& ip : target_.bypassIPs) {
    // The gateway passed in is an IPv4 one, so IPv6 host routes stay as they are.
    if (!isIPv4(ip)) continue;
    std::string host = ip + "/32";
    // Must equal the undo command built in activate() word for word, because the search below
    // compares whole vectors. A route that was not recorded as ours is not deleted.
    std::vector<std::string> undo{"-4", "route", "del", host};
    // The old route may be gone already: the kernel drops routes through an address that left.
    if (auto it = std::find(record_.undo.begin(), record_.undo.end(), undo); it != record_.undo.end()) {
      runCmd("ip", undo);
      record_.undo.erase(it);
      report(linuxRecordJson(record_));
    }
    if (gw.via.empty()) continue;
    std::vector<std::string> add{"-4", "route", "add", host, "via", gw.via};
    if (!gw.dev.empty()) {
      add.push_back("dev");
      add.push_back(gw.dev);
    }
    // Host routes are undone after the half-space routes, as when they were first added; the
    // record names the route before it exists, like every other change.
    record_.undo.insert(record_.undo.begin(), undo);
    report(linuxRecordJson(record_));
    if (runCmd("ip", add).err) {
      // The entry inserted at the front just above is the one to drop; the rest of the order is
      // unchanged.
      record_.undo.erase(record_.undo.begin());
      report(linuxRecordJson(record_));
    }
  }
}

void LinuxRouteSwitch::deactivate() {
  undoLinuxRecord(record_);
  record_ = {};
  report(nullptr);
}

// The file contents are base64-encoded because they are arbitrary bytes, while JSON strings must
// be valid Unicode. The resolver fields appear as a group, and solely when resolvPath is set.
wire::Json linuxRecordJson(const LinuxRouteRecord& record) {
  wire::Json j = {{"system", "linux"}, {"undo", record.undo}};
  if (!record.resolvPath.empty()) {
    j["resolv_path"] = record.resolvPath;
    j["resolv_existed"] = record.resolvExisted;
    if (record.resolvLinkTarget) j["resolv_link"] = *record.resolvLinkTarget;
    j["resolv_content"] = base::base64Encode(record.resolvContent);
    j["resolv_mode"] = record.resolvMode;
    j["resolv_written"] = base::base64Encode(record.resolvWritten);
  }
  return j;
}

// Gives a whole record or none: another system's record, a missing or mistyped field, or
// undecodable base64 yields nullopt, so a partly filled record is not handed out for undoing.
std::optional<LinuxRouteRecord> linuxRecordFromJson(const wire::Json& j) {
  try {
    if (!j.is_object() || j.value("system", "") != "linux") return std::nullopt;
    LinuxRouteRecord r;
    r.undo = j.at("undo").get<std::vector<std::vector<std::string>>>();
    if (j.contains("resolv_path")) {
      auto content = base::base64Decode(j.at("resolv_content").get<std::string>());
      if (!content) return std::nullopt;
      r.resolvPath = j.at("resolv_path").get<std::string>();
      r.resolvExisted = j.at("resolv_existed").get<bool>();
      if (j.contains("resolv_link")) r.resolvLinkTarget = j.at("resolv_link").get<std::string>();
      r.resolvContent.assign(content->begin(), content->end());
      r.resolvMode = j.at("resolv_mode").get<unsigned>() & 07777;
      // Records of earlier versions lack it: theirs was tunnelResolverFile() too.
      if (j.contains("resolv_written")) {
        auto written = base::base64Decode(j.at("resolv_written").get<std::string>());
        if (!written) return std::nullopt;
        r.resolvWritten.assign(written->begin(), written->end());
      }
    }
    return r;
  } catch (const wire::Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace core
