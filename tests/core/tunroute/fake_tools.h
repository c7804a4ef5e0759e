// Stand-ins for route, networksetup and ifconfig on PATH that record every call; the real
// process-spawning code runs.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/call_log.h"
#include "tests/support/tempdir.h"

namespace tunroutetest {

class FakeTools {
 public:
  // `gatewayReply`: what `route -n get default` prints ("" with `gatewayFails` makes it fail).
  // `failOn`: a call whose arguments contain this text prints "<tool>: refused" and exits 1.
  // `dnsServers`: what `networksetup -getdnsservers <service>` prints for a service; macOS's
  // sentence for a service with none when it is not there.
  FakeTools(const std::string& services, const std::string& gatewayReply, bool gatewayFails,
            const std::string& failOn = "", const std::map<std::string, std::string>& dnsServers = {}) {
    testsupport::writeFile(dir_.file("services"), services);
    std::filesystem::create_directories(dir_.file("dns"));
    for (const auto& [svc, reply] : dnsServers) testsupport::writeFile(dir_.file("dns/" + svc), reply);
    testsupport::writeFile(dir_.file("gateway"), gatewayReply);
    std::string calls = dir_.file("calls");
    std::string script = "#!/bin/sh\n"
                         "tool=$(basename \"$0\")\n"
                         "echo \"$tool\" >> '" + calls + "'\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + calls + "'; done\n"
                         "echo -- >> '" + calls + "'\n";
    if (!failOn.empty()) script += "case \"$*\" in *'" + failOn + "'*) echo \"  $tool: refused  \"; exit 1;; esac\n";
    script += "if [ \"$tool $*\" = 'route -n get default' ]; then cat '" + dir_.file("gateway") + "'; exit " +
              (gatewayFails ? "1" : "0") + "; fi\n";
    if (services == "FAIL")
      script += "if [ \"$1\" = -listallnetworkservices ]; then exit 1; fi\n";
    else
      script += "if [ \"$1\" = -listallnetworkservices ]; then cat '" + dir_.file("services") + "'; fi\n";
    script += "if [ \"$1\" = -getdnsservers ]; then if [ -f '" + dir_.file("dns") + "'/\"$2\" ]; then cat '" +
              dir_.file("dns") + "'/\"$2\"; else echo \"There aren't any DNS Servers set on $2.\"; fi; fi\n";
    script += "exit 0\n";
    for (const char* tool : {"route", "networksetup", "ifconfig"}) {
      testsupport::writeFile(dir_.file(tool), script);
      ::chmod(dir_.file(tool).c_str(), 0755);
    }
    oldPath_ = std::getenv("PATH");
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeTools() { setenv("PATH", oldPath_.c_str(), 1); }

  // Each call as "tool|arg|arg..."; the calls seen so far are forgotten.
  std::vector<std::string> takeCalls() {
    auto out = testsupport::readCallLog(dir_.file("calls"));
    testsupport::writeFile(dir_.file("calls"), "");
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::string oldPath_;
};

}  // namespace tunroutetest
