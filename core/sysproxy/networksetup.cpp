/*
 * Switches the SOCKS, web and secure web proxies of the enabled macOS network services through the
 * networksetup tool. The settings belong to each service, so both operations first list the
 * services and then repeat their commands for every name. Setting parses the addresses and reads
 * the list before the first change, so a failure there leaves the system as it was; a later
 * failure can leave some services changed and others not.
 */
#include "core/apicache/address.h"
#include "core/sysproxy/sysproxy.h"
#include "lib/base/format.h"
#include "lib/base/hostport.h"
#include "platform/process.h"

namespace core {

namespace {

// Runs every command even after a failure; the first failure is the result.
struct FirstError {
  base::Error first;
  void run(const std::vector<std::string>& args) {
    auto err = platform::run("networksetup", args);
    if (err && !first) first = err;
  }
};

// networksetup takes the host as it is, so an IPv6 host goes without its brackets.
base::Result<base::HostPort> split(const char* what, const std::string& addr) {
  auto hp = base::splitHostPort(addr);
  if (!hp) return base::errorf("bad %s addr %q: %w", what, addr, hp.error());
  return hp;
}

}  // namespace

// For example, a first line of explanation followed by "Wi-Fi" and "*Bluetooth PAN" gives just
// {"Wi-Fi"}.
std::vector<std::string> parseNetworkServices(const std::string& listing) {
  std::vector<std::string> out;
  size_t pos = 0;
  bool header = true;
  while (pos <= listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string line = listing.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // One past the size ends the loop, so a last line without a newline is still taken: in
    // "Header\nWi-Fi" (12 characters) pos goes 0, 7, 13. With a closing newline pos equals the
    // size once, which yields an empty line that is skipped below.
    pos = nl == std::string::npos ? listing.size() + 1 : nl + 1;
    if (header) {  // the tool's explanatory first line
      header = false;
      continue;
    }
    line = trimSpace(line);
    if (line.empty() || line[0] == '*') continue;  // "*" marks a disabled service
    out.push_back(line);
  }
  return out;
}

base::Result<std::vector<std::string>> networkServices() {
  auto listing = platform::output("networksetup", {"-listallnetworkservices"});
  if (!listing) return base::errorf("networksetup -listallnetworkservices: %w", listing.error());
  return parseNetworkServices(*listing);
}

base::Error networksetupSetProxy(const std::string& socksAddr, const std::string& httpAddr) {
  auto socks = split("socks", socksAddr);
  if (!socks) return socks.error();
  auto http = split("http", httpAddr);
  if (!http) return http.error();
  auto services = networkServices();
  if (!services) return services.error();
  FirstError r;
  for (const auto& svc : *services) {
    r.run({"-setsocksfirewallproxy", svc, socks->host, socks->port});
    r.run({"-setsocksfirewallproxystate", svc, "on"});
    r.run({"-setwebproxy", svc, http->host, http->port});
    r.run({"-setwebproxystate", svc, "on"});
    r.run({"-setsecurewebproxy", svc, http->host, http->port});
    r.run({"-setsecurewebproxystate", svc, "on"});
  }
  return r.first;
}

// Only the states are turned off; the servers and ports stay stored in each service. With no
// enabled service nothing runs and the result is no error.
base::Error networksetupClearProxy() {
  auto services = networkServices();
  if (!services) return services.error();
  FirstError r;
  for (const auto& svc : *services) {
    r.run({"-setsocksfirewallproxystate", svc, "off"});
    r.run({"-setwebproxystate", svc, "off"});
    r.run({"-setsecurewebproxystate", svc, "off"});
  }
  return r.first;
}

}  // namespace core
