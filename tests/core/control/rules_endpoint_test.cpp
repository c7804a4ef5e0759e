// The rule lists as the running client uses them: the start-up choice between built-in and
// cached lists, the "rules" status member and the on-demand update endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/core/control/e2e.h"
#include "tests/support/http_server.h"

using namespace std::chrono_literals;

namespace {

// Drives real client processes through the life of the two rule lists, domains and IP ranges.
// ListServer acts as the download source, and its content can be swapped while a client runs, so
// one test covers a first install, an unchanged refresh, a failed refresh and a restart from the
// saved files. The generated lists are sized just above or just below what the client accepts, and
// the entry counts in its status and output tell which list is in use.
std::string domainList(int n, const std::string& tag) {
  std::string out = "# generated\n";
  for (int i = 0; i < n; ++i) out += "d" + std::to_string(i) + "." + tag + ".example\n";
  return out;
}

std::string ipList(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  return out;
}

// Serves /domains and /ips; the client is pointed at them through its environment.
struct ListServer {
  ListServer()
      : server([this](const testsupport::HttpRequest& r) {
          // Requests can arrive while a test calls set(), so both sides take mu. An empty list
          // answers 404, which is how a test makes a source fail.
          std::lock_guard lock(mu);
          if (r.path == "/domains" && !domains.empty()) return testsupport::textReply(200, domains);
          if (r.path == "/ips" && !ips.empty()) return testsupport::textReply(200, ips);
          return testsupport::textReply(404, "not found");
        }) {}
  void set(std::string d, std::string i) {
    std::lock_guard lock(mu);
    domains = std::move(d);
    ips = std::move(i);
  }
  testsupport::ClientOptions clientOptions() const {
    testsupport::ClientOptions o;
    o.env = {{"DORVINET_RULES_DOMAIN_URLS", server.url() + "/domains"},
             {"DORVINET_RULES_IP_URLS", server.url() + "/ips"}};
    return o;
  }
  std::mutex mu;
  std::string domains, ips;
  // Declared last so that it is destroyed first: its handler uses mu, domains and ips through the
  // captured this.
  testsupport::HttpServer server;
};

// Works in nanoseconds so that two writes within one second still differ. The struct starts
// zeroed, so a missing file gives 0.
long mtimeNs(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(Rules, BuiltInListsAtAFreshStart) {
  testsupport::ClientProcess c;
  EXPECT_TRUE(c.proc().waitForOutput("china rules: using built-in lists (112743 domains, 7088 IP ranges)", 5s))
      << c.proc().output();
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["rules"],
            wire::Json::parse(R"({"domains":112743,"ip_ranges":7088,"source":"builtin","updated_at":"2026-06-13T00:00:00Z"})"));
}

TEST(Rules, UpdateEndpointInstallsReportsAndRefreshes) {
  ListServer lists;
  lists.set(domainList(50001, "a"), ipList(3001));
  testsupport::ClientProcess c(lists.clientOptions());

  auto first = e2e::json(c.post("/v1/rules/update"));
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["changed"], true);
  EXPECT_EQ(first["rules"]["domains"], 50001);
  EXPECT_EQ(first["rules"]["ip_ranges"], 3001);
  EXPECT_EQ(first["rules"]["source"], "downloaded");
  EXPECT_EQ(e2e::json(c.get("/v1/status"))["rules"], first["rules"]);
  std::string domainsFile = c.configDir() + "/china-domains.txt";
  long before = mtimeNs(domainsFile);

  // Lets the file clock move on; a rewrite within the same tick could leave an equal time and fail
  // the comparison below.
  std::this_thread::sleep_for(20ms);
  auto same = e2e::json(c.post("/v1/rules/update"));
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(same["changed"], false);
  EXPECT_GT(mtimeNs(domainsFile), before);  // rewritten all the same

  lists.set("", "");  // every source answers 404 now
  auto failed = e2e::json(c.post("/v1/rules/update"));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed["msg"].get<std::string>().empty());
  EXPECT_EQ(failed["rules"]["domains"], 50001);  // the lists in use stay

  // The next start uses the downloaded lists from the configuration folder.
  c.post("/v1/quit");
  // The first client must be gone before a second one starts on the same configuration.
  ASSERT_EQ(c.proc().wait(10s), 0);
  testsupport::Process p({testsupport::buildPath("dorvinet"), "-no-open", "-c", c.configPath()});
  EXPECT_TRUE(p.waitForOutput("china rules: using downloaded lists (50001 domains, 3001 IP ranges, ", 10s)) << p.output();
  p.signal(SIGTERM);
  p.wait(10s);
}

TEST(Rules, TooSmallCacheIsNotUsed) {
  testsupport::ClientOptions o;
  // The IP list has a size that was accepted above, so the short domain list alone causes the
  // fallback, and both lists then come from the built-in set.
  o.files = {{"china-domains.txt", domainList(49999, "b")}, {"china-ips.txt", ipList(3001)}};
  testsupport::ClientProcess c(o);
  EXPECT_TRUE(c.proc().waitForOutput("china rules: using built-in lists (112743 domains, 7088 IP ranges)", 10s))
      << c.proc().output();
}
