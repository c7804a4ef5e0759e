// Start-up time of the client: from starting the process to the first answer of /v1/status.
//   startup_bench DORVINET [RUNS]
// Two cases: a registered configuration (the usual start) and a first start whose broker is
// unreachable (registration is tried and fails at once).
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

double runOnce(const std::string& exe, const std::string& extra) {
  testsupport::TempDir dir;
  uint16_t port = testsupport::freePort();
  std::string cfg = "{\"broker_url\":\"http://" + testsupport::freeLoopbackAddr() + "\",\"control_addr\":\"127.0.0.1:" +
                    std::to_string(port) + "\",\"socks_addr\":\"" + testsupport::freeLoopbackAddr() +
                    "\",\"http_addr\":\"" + testsupport::freeLoopbackAddr() + "\"" + extra + "}";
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
  std::sort(v.begin(), v.end());
  std::printf("%-34s runs=%zu min=%.1f ms median=%.1f ms max=%.1f ms\n", name, v.size(), v.front(), v[v.size() / 2],
              v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench DORVINET [RUNS]\n");
    return 2;
  }
  std::string exe = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  runOnce(exe, "");  // warm the page cache
  std::vector<double> registered, first;
  for (int i = 0; i < runs; ++i) {
    registered.push_back(runOnce(exe, ",\"uid\":7,\"secret\":\"s\",\"device_id\":\"dv-00000000000000000000000000000000\""));
    first.push_back(runOnce(exe, ""));
  }
  report("start -> /v1/status (registered)", registered);
  report("start -> /v1/status (first start)", first);
  return 0;
}
