// The devstack: the whole product on one machine, offline. Starts a local stand-in for every
// outside service the client talks to, a real VMess server (v2ray) behind the demo's nodes, and
// the client pointed at them; prints how to sign in and try traffic; then supervises:
//   devstack [-dir DIR] [-keep] [-pay-after SECONDS|never] [-latest VERSION] [-- CLIENT-OPTION...]
// The client decides itself between a window, the browser and headless; client options such as
// -no-open or -browser go after "--". The run's files go into a fresh folder under the build
// tree (removed when the demo stops cleanly, unless -keep), or into -dir DIR (kept).
//
// Ctrl-C, SIGTERM, a closed terminal (SIGHUP), "quit" on the console or the end of the client
// (its window closed) stop everything: the client first, with its clean shut-down, which puts
// the system proxy back; then v2ray and the stand-ins; then the devstack waits for whatever its
// children left behind. If the devstack itself is killed, its children are killed with it.
// Exit status: 0 after a stop, 1 when something did not start or v2ray ended on its own, else
// the client's own status when it ended with a failure.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "devstack_settings.h"
#include "tests/support/tempdir.h"
#include "tools/devstack/console.h"
#include "tools/devstack/reaper.h"
#include "tools/devstack/run_folder.h"
#include "tools/devstack/stack.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  std::string dir;
  bool keep = false;
  std::optional<std::chrono::milliseconds> payAfter = std::chrono::seconds(15);
  std::string latest;
  std::vector<std::string> clientArgs;
};

const char* kUsage =
    "usage: devstack [-dir DIR] [-keep] [-pay-after SECONDS|never] [-latest VERSION] [-- CLIENT-OPTION...]\n"
    "  -dir DIR          the run's files go here (kept) instead of a fresh folder under the build tree\n"
    "  -keep             keep the fresh folder when the demo stops\n"
    "  -pay-after S      pending orders count as paid S seconds after they were made (default 15);\n"
    "                    never: only the payment page or the console's \"pay\" pays them\n"
    "  -latest VERSION   the version the account service announces (default: the next minor one)\n"
    "  -- ...            options for the client, e.g. -- -no-open (headless) or -- -browser\n";

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--") {
      o.clientArgs.assign(argv + i + 1, argv + argc);
      return true;
    }
    if (opt == "-keep") {
      o.keep = true;
      continue;
    }
    if (opt == "-h" || opt == "-help" || opt == "--help" || i + 1 >= argc) return false;
    std::string val = argv[++i];
    if (opt == "-dir") {
      o.dir = val;
    } else if (opt == "-latest") {
      o.latest = val;
    } else if (opt == "-pay-after") {
      if (val == "never") {
        o.payAfter.reset();
        continue;
      }
      char* end = nullptr;
      double s = std::strtod(val.c_str(), &end);
      if (*end != '\0' || !(s >= 0 && s <= 86400)) return false;
      o.payAfter = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
    } else {
      return false;
    }
  }
  return true;
}

// The folder this program was started from: the build tree, where the client is too.
std::string ownFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// "15 s", "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, d.count() % 1000 ? "%.1f s" : "%.0f s", d.count() / 1000.0);
  return buf;
}

std::string banner(const devstack::Stack& s, const devstack::RunFolder& folder, const Options& o) {
  const auto& a = s.accounts().member;
  const auto& c = s.client();
  std::string control = "http://" + c.control;
  std::string pay = o.payAfter ? "count as paid " + seconds(*o.payAfter) + " after they are made, or type \"pay\" here"
                               : "are paid on their payment page, or type \"pay\" here";
  auto info = s.describe();
  std::string out;
  out += "\nThe Dorvinet demo is running: every service it talks to is on this machine (loopback only).\n\n";
  out += "  Sign in        " + a.email + "   password " + a.password + "\n";
  out +=
      "                 (a VIP account: " + s.accounts().vip.email + "   password " + s.accounts().vip.password + ")\n";
  out += "  The page       " + control + "/   (the control API is at the same address)\n";
  out += "  Proxies        SOCKS5 " + c.socks + "   HTTP " + c.http + "\n";
  out += "  Try traffic    sign in, pick a node and connect in the page; or from a shell (\"auto\" picks the node):\n";
  out += "    curl -s -d '{\"email\":\"" + a.email + "\",\"password\":\"" + a.password + "\"}' " + control +
         "/v1/acct/login\n";
  out += "    curl -s -X POST " + control + "/v1/connect\n";
  out += "    curl --socks5-hostname " + c.socks + " http://demo.example/\n";
  out += "  Orders         " + pay + "\n";
  out += "  Services       account " + info["account_service"].get<std::string>() + ", broker " +
         info["broker"].get<std::string>() + ", bridge " + info["bridge"].get<std::string>() + ",\n";
  out += "                 VMess (v2ray) " + info["vmess"].get<std::string>() + ", web " +
         info["web"].get<std::string>() + "\n";
  out += "  Files          " + folder.path() + "  (client.log, devstack.json" +
         (folder.removedAtEnd() ? "; removed when the demo stops)\n" : ")\n");
  out += "\nType \"help\" for the console's commands. Ctrl-C stops everything.\n";
  return out;
}

// Waits for a reason to stop; returns the exit status the devstack ends with.
int supervise(devstack::Stack& stack) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return 1;
    if (sig != SIGCHLD) {
      std::cout << "\nstopping the demo (" << strsignal(sig) << ")…" << std::endl;
      return 0;
    }
    if (!stack.clientRunning()) {
      auto status = stack.stopClient(0ms).value_or(-1);
      std::cout << "\nthe client has ended (status " << status << "); stopping the demo…" << std::endl;
      return status == 0 ? 0 : status > 0 ? status : 1;
    }
    if (!stack.v2rayRunning()) {
      std::cerr << "\ndevstack: v2ray ended on its own; stopping the demo" << std::endl;
      return 1;
    }
    devstack::reapEnded(stack.ownedPids());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits it: the signals wait for sigwait in
  // supervise(), and a write to a closed pipe fails with EPIPE instead of ending the process.
  // Blocked rather than ignored: children get a clear mask, while an ignored signal would stay
  // ignored in them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << kUsage;
    return 2;
  }
  if (o.latest.empty()) o.latest = devstack::nextMinorVersion(devstack::kClientVersion);
  if (!devstack::becomeSubreaper()) std::cerr << "devstack: cannot adopt orphaned children; going on\n";

  std::string build = ownFolder();
  std::optional<devstack::RunFolder> folder;
  int status = 0;
  bool clean = false;
  std::vector<std::string> left;
  try {
    folder = o.dir.empty() ? devstack::RunFolder::fresh(build + "/demo", o.keep) : devstack::RunFolder::given(o.dir);
    // Every process of this run carries the folder in its environment: what it started can be
    // told from anything else on the machine.
    ::setenv("DV_DEVSTACK_RUN", folder->path().c_str(), 1);
    std::cout << "starting the demo's services…" << std::endl;
    devstack::Stack stack(devstack::StackOptions{folder->path(), build + "/dorvinet", o.clientArgs, devstack::kRulesDir,
                                                 o.latest, o.payAfter});
    stack.startClient(30s);
    testsupport::writeFile(folder->file("devstack.json"), stack.describe().dump(2) + "\n");
    std::cout << banner(stack, *folder, o) << std::endl;

    devstack::Console console(stack.accountService(), std::cout);
    devstack::ConsoleInput input(console);
    status = supervise(stack);
    input.close();
    auto clientStatus = stack.stopClient(10s);
    if (clientStatus && *clientStatus != 0 && status == 0)
      std::cerr << "devstack: the client ended with status " << *clientStatus << "; see " << stack.clientLog() << "\n";
    clean = status == 0 && clientStatus == 0;
  } catch (const std::exception& e) {
    std::cerr << "devstack: " << e.what() << std::endl;
    status = 1;
  }
  // The stack is gone (v2ray and the stand-ins stopped); wait for what the children left.
  left = devstack::waitForChildren(5s);
  for (const auto& p : left) std::cerr << "devstack: still running: " << p << "\n";
  // A recovery record left beside the configuration means the system proxy may still be set.
  if (folder && std::filesystem::exists(folder->file("network-restore.json"))) clean = false;
  if (folder) {
    if (folder->finish(clean && left.empty()))
      std::cout << "removed " << folder->path() << "\n";
    else
      std::cout << "the run's files stay in " << folder->path() << "\n";
  }
  std::cout << (left.empty() ? "the demo has stopped; nothing of it is left running.\n" : "the demo has stopped.\n");
  return status;
}
