/*
 * Builds a second network namespace around a sleeping child process and wires it to the caller's
 * by a veth pair. Setup waits for the child to leave the caller's namespace, creates the pair,
 * moves one end across, and then configures both sides. Commands for the far side go through
 * nsenter by the child's pid, so the child must stay alive as long as the object is used.
 */
#include "tests/support/outside_network.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lib/base/format.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;

namespace testsupport {

namespace {

// The link's text names the namespace, as in "net:[4026531992]", so equal texts mean the same
// namespace. Empty means it could not be read, for instance because the process is gone.
std::string netnsOf(const std::string& procDir) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(procDir + "/ns/net", ec);
  return ec ? std::string() : target.string();
}

}  // namespace

base::Result<std::unique_ptr<OutsideNetwork>> OutsideNetwork::create(Options opts) {
  std::unique_ptr<OutsideNetwork> net(new OutsideNetwork(std::move(opts)));
  // Returning here destroys net, and its destructor undoes the steps already taken.
  if (auto err = net->setUp()) return err;
  return net;
}

base::Error OutsideNetwork::setUp() {
  // unshare(1) execs the holder in place, so the pid is the namespace's holder from the start;
  // the move below must wait until the unshare has happened, or the link would stay inside.
  holder_ = std::make_unique<Process>(std::vector<std::string>{"unshare", "--net", "--", "sleep", "1000000"});
  const std::string inside = netnsOf("/proc/self");
  const std::string procDir = "/proc/" + std::to_string(holder_->pid());
  // Up to 201 looks, 10 ms apart, give the child about two seconds. A child that exits early, say
  // because unshare was refused, ends the wait at once with its output in the error.
  for (int i = 0;; ++i) {
    std::string ns = netnsOf(procDir);
    if (!ns.empty() && ns != inside) break;
    if (i == 200 || !holder_->running()) return base::errorf("outside namespace did not appear: %s", holder_->output());
    std::this_thread::sleep_for(10ms);
  }
  const std::string pid = std::to_string(holder_->pid());
  const std::string prefix = "/" + std::to_string(opts_.prefixLen);
  if (auto err = runIp({"link", "add", opts_.insideLink, "type", "veth", "peer", "name", opts_.outsideLink}))
    return err;
  // Set only after the add succeeded: if it failed because the name was taken, the destructor must
  // not delete that other link.
  linkMade_ = true;
  if (auto err = runIp({"link", "set", opts_.outsideLink, "netns", pid})) return err;
  // The order matters: the gateway is reachable only once the address has given the link its
  // subnet and the link is up, and the kernel refuses a default route through an unreachable
  // gateway.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"addr", "add", opts_.insideAddr + prefix, "dev", opts_.insideLink},
           {"link", "set", opts_.insideLink, "up"},
           {"route", "add", "default", "via", opts_.gatewayAddr, "dev", opts_.insideLink}}) {
    if (auto err = runIp(args)) return err;
  }
  // These run after the move, since the link's name now exists only in the outside namespace and a
  // move drops addresses set earlier.
  std::vector<std::vector<std::string>> outside = {{"link", "set", "lo", "up"},
                                                   {"addr", "add", opts_.gatewayAddr + prefix, "dev", opts_.outsideLink},
                                                   {"link", "set", opts_.outsideLink, "up"}};
  for (const auto& a : opts_.hostAddrs) outside.push_back({"addr", "add", a + "/32", "dev", "lo"});
  if (!opts_.insideAddr6.empty()) {
    // No duplicate address detection: the addresses work at once.
    outside.push_back({"addr", "add", opts_.gatewayAddr6 + "/64", "dev", opts_.outsideLink, "nodad"});
    for (const auto& a : opts_.hostAddrs6) outside.push_back({"addr", "add", a + "/128", "dev", "lo"});
  }
  for (const auto& args : outside) {
    if (auto err = ipOutside(args)) return err;
  }
  if (!opts_.insideAddr6.empty()) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", opts_.insideAddr6 + "/64", "dev", opts_.insideLink, "nodad"},
             {"-6", "route", "add", "default", "via", opts_.gatewayAddr6, "dev", opts_.insideLink}}) {
      if (auto err = runIp(args)) return err;
    }
  }
  return {};
}

OutsideNetwork::~OutsideNetwork() {
  // Deleting one end deletes both; the holder's end would also go with its namespace.
  if (linkMade_) (void)runIp({"link", "del", opts_.insideLink});
  holder_.reset();  // SIGKILL and reap
}

std::vector<std::string> OutsideNetwork::enter() const {
  return {"nsenter", "--net=/proc/" + std::to_string(holderPid()) + "/ns/net", "--"};
}

base::Error OutsideNetwork::ipOutside(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = enter();
  argv.push_back("ip");
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  // An empty status means ip did not finish within 20 seconds; it is reported like a nonzero exit,
  // and p's destructor kills it.
  auto status = p.wait(20s);
  if (!status || *status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return base::errorf("%s: %s", cmd, p.output());
  }
  return {};
}

}  // namespace testsupport
