/*
 * Isolates tests run as root through Linux namespaces, either by moving the calling thread itself
 * or by building a command prefix that does the same for a child program. Both /etc routes use the
 * real /etc as the overlay's lower layer and send writes to etc-upper in the scratch folder. The
 * in-process functions stop at the first failure without undoing earlier steps, so an error can
 * come back with the thread already in its new namespace.
 */
#include "tests/support/sandbox.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base/format.h"
#include "tests/support/process.h"

namespace testsupport {

base::Error runIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  auto status = p.wait(std::chrono::seconds(20));
  // An empty status, when ip has not finished within 20 seconds, fails just as a non-zero exit
  // does.
  if (!status || *status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return base::errorf("%s: %s", cmd, p.output());
  }
  return {};
}

base::Error enterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return base::errorf("unshare(CLONE_NEWNET): %s", std::strerror(errno));
  return runIp({"link", "set", "lo", "up"});
}

base::Error enterPrivateEtc(const std::string& scratchDir) {
  // Overlayfs requires the upper and work folders to be on one filesystem, hence siblings.
  std::filesystem::create_directories(scratchDir + "/etc-upper");
  std::filesystem::create_directories(scratchDir + "/etc-work");
  if (::unshare(CLONE_NEWNS) != 0) return base::errorf("unshare(CLONE_NEWNS): %s", std::strerror(errno));
  // Private first, so neither the overlay nor its end shows outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return base::errorf("make mounts private: %s", std::strerror(errno));
  std::string opts = "lowerdir=/etc,upperdir=" + scratchDir + "/etc-upper,workdir=" + scratchDir + "/etc-work";
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
    return base::errorf("overlay /etc: %s", std::strerror(errno));
  return {};
}

std::vector<std::string> privateEtcPrefix(const std::string& scratchDir) {
  std::filesystem::create_directories(scratchDir + "/etc-upper");
  std::filesystem::create_directories(scratchDir + "/etc-work");
  // unshare(1) makes the new mount namespace's mounts private, so the overlay never shows
  // outside; "$0" is the scratch folder, "$@" the program and its arguments.
  return {"unshare", "--mount", "--", "sh", "-c",
          "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$0\"/etc-upper,workdir=\"$0\"/etc-work /etc && "
          "exec \"$@\"",
          scratchDir};
}

}  // namespace testsupport
