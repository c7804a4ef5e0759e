// Start-up time of the client: from starting the process to the first answer of /v1/status.
//   startup_bench DORVINET [RUNS] [CASES]     (CASES: some of "registered,first,silent"; default all)
// Three cases: a registered configuration (the usual start), a first start whose broker is
// unreachable (registration is tried and fails at once), and a first start whose broker takes
// the connection and never answers (registration waits for its 30 s limit). A start whose status
// does not answer within 10 s counts as "no answer".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using Clock = std::chrono::steady_clock;

namespace {

// One raw HTTP exchange; true once any HTTP reply arrives.
bool statusAnswers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = testsupport::loopbackSockaddr(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[16];
      ok = ::read(fd, buf, sizeof buf) >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// `broker`: its address, or empty for a loopback port where nothing listens.
double runOnce(const std::string& exe, const std::string& extra, const std::string& broker = "") {
  testsupport::TempDir dir;
  // Chosen together: ports chosen one by one may repeat, and a proxy on the control port would
  // keep the status from answering.
  auto addrs = testsupport::freeLoopbackAddrs(4);
  auto port = static_cast<uint16_t>(std::stoi(addrs[0].substr(addrs[0].rfind(':') + 1)));
  std::string brokerAddr = broker.empty() ? addrs[1] : broker;
  std::string cfg = "{\"broker_url\":\"http://" + brokerAddr + "\",\"control_addr\":\"" + addrs[0] +
                    "\",\"socks_addr\":\"" + addrs[2] + "\",\"http_addr\":\"" + addrs[3] + "\"" + extra + "}";
  testsupport::writeFile(dir.file("dorvinet-client.json"), cfg);
  auto start = Clock::now();
  testsupport::Process p({exe, "-no-open", "-c", dir.file("dorvinet-client.json")});
  while (!statusAnswers(port)) {
    if (Clock::now() - start > std::chrono::seconds(10)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  p.signal(SIGTERM);
  p.wait(std::chrono::seconds(10));
  return ms;
}

void report(const char* name, std::vector<double> v) {
  size_t all = v.size();
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  if (v.empty()) {
    std::printf("%-44s runs=%zu no answer within 10 s in any\n", name, all);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-44s runs=%zu min=%.1f ms median=%.1f ms max=%.1f ms", name, all, v.front(), v[v.size() / 2], v.back());
  if (v.size() < all) std::printf(" (no answer within 10 s: %zu)", all - v.size());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench DORVINET [RUNS] [registered,first,silent]\n");
    return 2;
  }
  std::string exe = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  // The cases run in turn, one start of each per round; a case left out leaves no gap either.
  std::string cases = argc > 3 ? argv[3] : "registered,first,silent";
  auto wanted = [&](const char* name) { return ("," + cases + ",").find("," + std::string(name) + ",") != std::string::npos; };
  runOnce(exe, "");  // warm the page cache
  std::vector<double> registered, first, silent;
  for (int i = 0; i < runs; ++i) {
    if (wanted("registered"))
      registered.push_back(
          runOnce(exe, ",\"uid\":7,\"secret\":\"s\",\"device_id\":\"dv-00000000000000000000000000000000\""));
    if (wanted("first")) first.push_back(runOnce(exe, ""));
    if (wanted("silent")) {
      testsupport::PortHolder mute;  // takes connections and never reads them
      silent.push_back(runOnce(exe, "", mute.addr()));
    }
  }
  if (wanted("registered")) report("start -> /v1/status (registered)", registered);
  if (wanted("first")) report("start -> /v1/status (first start)", first);
  if (wanted("silent")) report("start -> /v1/status (first, silent broker)", silent);
  return 0;
}
