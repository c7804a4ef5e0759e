// An idle client: signed in at the account-service stand-in, connected to an account node
// served by v2ray, nothing else asked of it. The presence heartbeat and the session watch run
// at their real 30 s periods. Prints the client's CPU use over the run (goal: under 0.1 % of a
// core) and its resident memory and open descriptors at the start and at the end (goal: no
// growth), with the heartbeats and session checks the stand-in saw meanwhile.
//   idle_bench [SECONDS]   (default 300)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/base/json.h"
#include "tests/support/account_standin.h"
#include "tests/support/broker_standin.h"
#include "tests/support/client_process.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
#include "tests/support/proc_stats.h"
#include "tests/support/v2ray_server.h"

namespace {

using testsupport::cpuSeconds;
using testsupport::openFds;
using testsupport::rssKiB;

using Clock = std::chrono::steady_clock;

// What each open descriptor is: "socket", "pipe", "anon_inode:[eventfd]" or a path, with its
// number, so that one closed and another opened show up.
std::set<std::string> fdKinds(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[256];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    if (n > 0) out.insert(std::string(e->d_name) + " " + std::string(buf, static_cast<size_t>(n)));
  }
  ::closedir(d);
  return out;
}

struct Sample {
  double cpu;
  long rss;
  int fds;
  size_t heartbeats, checks;
};

Sample sample(pid_t pid, const testsupport::AccountStandin& account) {
  size_t heartbeats = 0;
  for (const auto& c : account.presenceCalls()) heartbeats += c.path == "node/heartbeat" && c.accepted;
  return {cpuSeconds(pid), rssKiB(pid), openFds(pid), heartbeats, static_cast<size_t>(account.calls("user/info"))};
}

void expectOK(const httpc::Response& r, const char* what) {
  if (r.body.find("\"ok\":true") == std::string::npos) throw std::runtime_error(std::string(what) + ": " + r.body);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int seconds = argc > 1 ? std::stoi(argv[1]) : 300;
    testsupport::HttpServer sink([](const testsupport::HttpRequest&) { return testsupport::jsonReply(R"({"ip":"198.51.100.9"})"); });
    testsupport::V2RayServer v2ray(testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())});
    testsupport::AccountStandin account;
    account.addUser("idle@example.com", "idle-pass-1");
    testsupport::BrokerStandin broker;
    broker.addUser(7, "s");
    testsupport::StandinProduct node;
    node.id = 17;
    node.name = "Idle 17";
    node.port = v2ray.aeadPort();
    node.uuid = v2ray.uuid();
    account.setCountries(
        {testsupport::StandinCountry{1, "日本", "Japan", "JP", testsupport::standinFlag({"#ffffff"}), 1, {node}}});

    testsupport::ClientOptions o;
    o.brokerURL = broker.url();
    o.extraConfig = R"("uid":7,"secret":"s","api_url":")" + account.apiURL() + "\"";
    // The rule lists' daily update fails at once against a port where nothing listens, instead
    // of reaching out of the machine.
    std::string nowhere = "http://" + testsupport::freeLoopbackAddr() + "/rules.txt";
    o.env = {{"DORVINET_IPINFO_HOST", "probe.example.com"},
             {"DORVINET_RULES_DOMAIN_URLS", nowhere},
             {"DORVINET_RULES_IP_URLS", nowhere}};
    testsupport::ClientProcess client(o);
    pid_t pid = client.proc().pid();
    expectOK(client.post("/v1/acct/login", R"({"email":"idle@example.com","password":"idle-pass-1"})"), "sign in");
    expectOK(client.get("/v1/acct/nodes"), "list nodes");
    expectOK(client.post("/v1/select_node", R"({"id":"api-17"})"), "select node");
    expectOK(client.post("/v1/connect"), "connect");
    // Warm-up: the first presence pass, session check and rule-list check (at 20 s) have run,
    // so the connections their HTTP clients keep for reuse are already open.
    std::this_thread::sleep_for(std::chrono::seconds(35));

    auto fds0 = fdKinds(pid);
    Sample start = sample(pid, account);
    auto t0 = Clock::now();
    std::printf("idle client, signed in and connected; %d s after a 35 s warm-up\n", seconds);
    std::printf("  %5s %12s %12s %8s\n", "time", "CPU so far", "RSS", "fds");
    std::printf("  %4ds %10.3f s %8ld KiB %8d\n", 0, 0.0, start.rss, start.fds);
    for (int t = 60; t <= seconds; t += 60) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
      Sample s = sample(pid, account);
      std::printf("  %4ds %10.3f s %8ld KiB %8d\n", t, s.cpu - start.cpu, s.rss, s.fds);
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
    Sample end = sample(pid, account);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    auto status = wire::Json::parse(client.get("/v1/status").body);
    bool connected = status["connected"]["connected"] == true;
    std::printf("  CPU                  %.3f s in %.0f s = %.4f %% of a core   (goal < 0.1 %%)\n", end.cpu - start.cpu,
                secs, (end.cpu - start.cpu) / secs * 100);
    std::printf("  resident memory      %ld KiB -> %ld KiB\n", start.rss, end.rss);
    std::printf("  open descriptors     %d -> %d\n", start.fds, end.fds);
    auto fds1 = fdKinds(pid);
    for (const auto& k : fds1)
      if (!fds0.count(k)) std::printf("    opened meanwhile: %s\n", k.c_str());
    for (const auto& k : fds0)
      if (!fds1.count(k)) std::printf("    closed meanwhile: %s\n", k.c_str());
    std::printf("  heartbeats accepted  %zu, session checks %zu   (still connected: %s)\n",
                end.heartbeats - start.heartbeats, end.checks - start.checks, connected ? "yes" : "NO");
    if (!connected) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
