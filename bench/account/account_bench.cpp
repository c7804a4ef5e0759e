// The client against an account service gone bad, measured end to end on the binary:
//  - memory: resident size when signed in, after one and after two overlapping replies of
//    100,000 nodes, and once a small list has replaced them (goal: within 10 % of before), with
//    the client's CPU time for the large replies;
//  - the local controls while 40 account calls hang on a silent service: the time of
//    GET /v1/status, GET / and POST /v1/disconnect (median of ROUNDS).
//   account_bench [ROUNDS]   (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/json.h"
#include "lib/httpc/client.h"
#include "tests/support/account_standin.h"
#include "tests/support/client_process.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/proc_stats.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A connection that sends one request and then stays open, unread: a caller that waits.
class Waiting {
 public:
  Waiting(uint16_t port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot reach the control port");
  }
  ~Waiting() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waiting(Waiting&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

 private:
  int fd_;
};

// The time of one answer; a request that fails (or finds no answer within the client's 30 s)
// counts as that long.
double timed(testsupport::ClientProcess& c, const std::string& method, const std::string& path) {
  auto start = Clock::now();
  try {
    auto r = c.request(method, path, "", {});
    if (r.status != 200) std::fprintf(stderr, "%s %s: status %d\n", method.c_str(), path.c_str(), r.status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), e.what());
  }
  return ms(Clock::now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rssMiB(pid_t pid) { return testsupport::rssKiB(pid) / 1024; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::AccountStandin svc;
  svc.addUser("bench@example.com", "bench-pass");
  testsupport::ClientOptions o;
  o.extraConfig = R"("api_url":")" + svc.apiURL() + "\"";
  testsupport::ClientProcess c(o);
  pid_t pid = c.proc().pid();
  auto login = c.post("/v1/acct/login", R"({"email":"bench@example.com","password":"bench-pass"})");
  if (wire::Json::parse(login.body)["ok"] != true) throw std::runtime_error("sign-in failed: " + login.body);

  (void)c.get("/v1/acct/nodes");
  std::this_thread::sleep_for(500ms);
  long before = rssMiB(pid);
  svc.setFault("node", testsupport::manyNodesReply(100000));
  double cpu0 = testsupport::cpuSeconds(pid);
  auto one = c.get("/v1/acct/nodes");
  double cpuOne = testsupport::cpuSeconds(pid) - cpu0;
  long afterOne = rssMiB(pid);
  cpu0 = testsupport::cpuSeconds(pid);
  auto ask = [&] { return c.get("/v1/acct/nodes").body.size(); };
  auto f1 = std::async(std::launch::async, ask), f2 = std::async(std::launch::async, ask);
  size_t replyBytes = f1.get();
  (void)f2.get();
  double cpuTwo = testsupport::cpuSeconds(pid) - cpu0;
  long afterTwo = rssMiB(pid);
  svc.setFault("node", std::nullopt);
  (void)c.get("/v1/acct/nodes");
  std::this_thread::sleep_for(500ms);
  long replaced = rssMiB(pid);
  std::printf(
      "100,000-node replies: RSS %ld MiB signed in, %ld after one (%.2f s CPU, reply %zu KiB), "
      "%ld after two at once (%.2f s CPU), %ld once a small list replaced them (%+.0f %% of before)\n",
      before, afterOne, cpuOne, one.body.size() / 1024, afterTwo, cpuTwo, replaced,
      100.0 * static_cast<double>(replaced - before) / static_cast<double>(before));
  (void)replyBytes;

  std::vector<double> quiet, page, off;
  for (int i = 0; i < rounds; ++i) quiet.push_back(timed(c, "GET", "/v1/status"));
  svc.setFault("user/info", testsupport::silentReply());
  uint16_t port = static_cast<uint16_t>(std::stoi(c.controlAddr().substr(c.controlAddr().rfind(':') + 1)));
  std::string ask40 = "GET /v1/acct/me HTTP/1.1\r\nHost: " + c.controlAddr() + "\r\n\r\n";
  std::vector<Waiting> hanging;
  for (int i = 0; i < 40; ++i) hanging.emplace_back(port, ask40);
  std::this_thread::sleep_for(1s);
  std::vector<double> busy;
  for (int i = 0; i < rounds; ++i) {
    busy.push_back(timed(c, "GET", "/v1/status"));
    page.push_back(timed(c, "GET", "/"));
    off.push_back(timed(c, "POST", "/v1/disconnect"));
  }
  std::printf(
      "while 40 account calls hang: GET /v1/status %.1f ms (idle: %.1f ms), GET / %.1f ms, "
      "POST /v1/disconnect %.1f ms (medians of %d); the service saw %d of the 40\n",
      median(busy), median(quiet), median(page), median(off), rounds, svc.calls("user/info") - 1);
  hanging.clear();
  return 0;
}
