// The page's own cost, against the page world (the client signed in at the account stand-in,
// connected to a node served by v2ray):
//   - the document's size, uncompressed (goal: at most 200 KiB);
//   - ready time: navigation start to the page's first status shown
//     (performance.mark 'dv-first-status') in Chromium at the window's size, median of LOADS
//     loads with an empty cache and LOADS with the page cached (which should cost a 304);
//   - idle cost: the home page shown and connected while curl sends data through the proxy at a
//     steady 256 KiB/s, the CPU time of Chromium's renderer and of the native window's web
//     process (WebKitGTK on a virtual display, signed in through its own sign-in form) over
//     SECONDS, as a share of one core, and of Chromium's whole process tree (goal: each under 2 %).
//   page_bench [SECONDS [LOADS]]   (defaults 60 and 7)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/json.h"
#include "tests/page/chromium_layout.h"
#include "tests/page/native_window.h"
#include "tests/page/page_world.h"
#include "tests/page/view_match.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/virtual_display.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pagetest::ChromiumLayout;
using pagetest::NativeWindow;
using pagetest::PageWorld;

constexpr uint64_t kTrafficRate = 256 * 1024;  // bytes per second

void expectOK(const httpc::Response& r, const char* what) {
  if (r.body.find("\"ok\":true") == std::string::npos) throw std::runtime_error(std::string(what) + ": " + r.body);
}

template <typename Cond>
void waitFor(Cond cond, std::chrono::milliseconds limit, const std::string& what) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(200ms);
  }
}

wire::Json status(PageWorld& world) { return wire::Json::parse(world.client().get("/v1/status").body); }

// The window's user closes the update dialog that opens after start-up and signs in through the
// sign-in form, where Chromium finds its fields at the same size.
void signInThroughTheWindow(PageWorld& world, NativeWindow& window, const std::string& shots) {
  auto click = [&](const ChromiumLayout& l, const std::string& sel) {
    window.click(l.boxes.at(sel).centreX(), l.boxes.at(sel).centreY());
  };
  auto update = pagetest::measureInChromium(world.pageURL(), "update", shots, "bench-update", {"#update-later"});
  if (!pagetest::waitForText(window, update, 20s).shown())
    throw std::runtime_error("the window shows no update dialog");
  click(update, "#update-later");
  auto signin = pagetest::measureInChromium(world.pageURL(), "page", shots, "bench-signin",
                                            {"#login-email", "#login-pass", "#login-btn"});
  if (!pagetest::waitForText(window, signin, 20s).shown()) throw std::runtime_error("the window shows no sign-in page");
  click(signin, "#login-email");
  window.type(world.email());
  click(signin, "#login-pass");
  window.type(world.password());
  click(signin, "#login-btn");
  waitFor([&] { return status(world)["api_email"] == world.email(); }, 15s, "the window's sign-in");
}

// Runs bench/page/page_bench.mjs; its JSON answer.
wire::Json runNode(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv = {"node", testsupport::sourcePath("bench/page/page_bench.mjs")};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Process p(argv);
  if (p.wait(limit) != 0) throw std::runtime_error("page_bench.mjs " + args[0] + " failed: " + p.output());
  std::string out = p.output();
  return wire::Json::parse(out.substr(out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The medians of one kind of load, and how the document came: fetched whole, or the cached
// copy revalidated (fewer bytes on the wire than the document holds: a 304), or from the cache
// without asking.
void printLoads(const char* label, const wire::Json& loads) {
  std::vector<double> ready, document, script, status, account, transfer;
  int whole = 0, revalidated = 0, cached = 0;
  for (const auto& l : loads) {
    ready.push_back(l.at("ready_ms").get<double>());
    document.push_back(l.at("document_ms").get<double>());
    script.push_back(l.at("script_ms").get<double>());
    status.push_back(l.at("status_ms").get<double>());
    account.push_back(l.at("account_ms").get<double>());
    double t = l.at("transfer").get<double>(), body = l.at("body").get<double>();
    transfer.push_back(t);
    if (t == 0)
      ++cached;
    else if (t < body)
      ++revalidated;
    else
      ++whole;
  }
  auto [lo, hi] = std::minmax_element(ready.begin(), ready.end());
  std::printf("  ready, %-12s median %7.1f ms  (min %.1f, max %.1f)\n", label, median(ready), *lo, *hi);
  std::printf(
      "      document received %.1f ms, its script run by %.1f ms; %.0f bytes on the wire (median);"
      " fetched whole %d, revalidated (304) %d, from cache %d\n",
      median(document), median(script), median(transfer), whole, revalidated, cached);
  std::printf("      answers the first status waits for (median): the status by %.1f ms, the account by %.1f ms\n",
              median(status), median(account));
}

std::vector<double> cpuOf(const std::vector<pid_t>& pids) {
  std::vector<double> out;
  for (pid_t p : pids) out.push_back(testsupport::cpuSeconds(p));
  return out;
}

// CPU seconds each process used between two samples, most first.
std::vector<double> used(const std::vector<double>& before, const std::vector<double>& after) {
  std::vector<double> out;
  for (size_t i = 0; i < before.size(); ++i) out.push_back(after[i] - before[i]);
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::vector<pid_t> renderersOf(pid_t node) {
  std::vector<pid_t> out;
  for (pid_t p : testsupport::descendants(node)) {
    // Chromium rewrites its processes' command lines into one text, so look for the switch in
    // all of it.
    std::string all;
    for (const auto& a : testsupport::commandLine(p)) all += a + " ";
    if (all.find("--type=renderer") != std::string::npos) out.push_back(p);
  }
  return out;
}

// CPU seconds a set of processes used between two samples together; one that ended meanwhile
// counts for nothing (its last figure is gone with it).
double usedTogether(const std::vector<double>& before, const std::vector<double>& after) {
  double sum = 0;
  for (size_t i = 0; i < before.size(); ++i) sum += std::max(0.0, after[i] - before[i]);
  return sum;
}

std::vector<pid_t> webProcessesOf(pid_t client) {
  std::vector<pid_t> out;
  for (pid_t p : testsupport::descendants(client))
    if (testsupport::processName(p) == "WebKitWebProces") out.push_back(p);  // the kernel keeps 15 characters
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
    int loads = argc > 2 ? std::stoi(argv[2]) : 7;
    std::string shots = testsupport::buildPath("page-shots");
    std::filesystem::create_directories(shots);

    testsupport::VirtualDisplay display(400, 660);
    testsupport::TempDir home;  // the window's web storage and caches
    std::filesystem::permissions(home.path(), std::filesystem::perms::all);
    pagetest::PageWorldOptions o;
    o.clientArgs = {};
    o.clientEnv = {{"DISPLAY", display.name()}, {"HOME", home.path().string()}, {"NO_AT_BRIDGE", "1"}};
    PageWorld world(o);
    auto& client = world.client();
    NativeWindow window(display.name(), client.proc().pid(), 30s);
    signInThroughTheWindow(world, window, shots);
    // The service learns the account's nodes when they are listed; the window's page may not
    // have listed them yet.
    expectOK(client.get("/v1/acct/nodes"), "list nodes");
    expectOK(client.post("/v1/select_node", R"({"id":"api-1"})"), "select node");
    expectOK(client.post("/v1/connect"), "connect");

    size_t document = client.get("/").body.size();
    std::printf("the page: its document, its ready time in Chromium at 390x645 (%d loads each), its idle cost\n",
                loads);
    std::printf("  document              %zu bytes uncompressed = %.1f KiB   (goal <= 200 KiB)\n", document,
                static_cast<double>(document) / 1024);

    auto timed = runNode({"loads", world.pageURL(), std::to_string(loads)}, std::chrono::seconds(30 + 10 * loads));
    printLoads("cold cache", timed.at("cold"));
    printLoads("warm cache", timed.at("warm"));

    // Traffic through the proxy for the whole measurement, and a little longer. curl sends it:
    // a paced upload reaches the client at curl's pace, while a paced download is not steady
    // through the proxy (the loopback sockets' buffers take megabytes at once, then the client
    // sees nothing for seconds while curl drains them).
    int run = world.startTraffic(1024, kTrafficRate * static_cast<uint64_t>(seconds + 60), kTrafficRate);
    waitFor([&] { return status(world)["usage"]["up_rate"].get<double>() > 0; }, 15s, "traffic through the proxy");

    testsupport::Process chromium({"node", testsupport::sourcePath("bench/page/page_bench.mjs"), "idle",
                                   world.pageURL(), std::to_string(seconds)});
    if (!chromium.waitForOutput("\"settled\":true", 60s))
      throw std::runtime_error("Chromium did not settle: " + chromium.output());
    auto renderers = renderersOf(chromium.pid());
    auto webProcesses = webProcessesOf(client.proc().pid());
    if (renderers.empty()) throw std::runtime_error("no Chromium renderer found");
    if (webProcesses.empty()) throw std::runtime_error("no WebKitWebProcess found under the client");

    auto usage0 = status(world)["usage"];
    // Chromium's whole tree: the browser, its GPU and utility processes and the renderers (all
    // that the driving node process started).
    auto tree = testsupport::descendants(chromium.pid());
    auto chromium0 = cpuOf(renderers), webkit0 = cpuOf(webProcesses), tree0 = cpuOf(tree);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto chromiumUsed = used(chromium0, cpuOf(renderers)), webkitUsed = used(webkit0, cpuOf(webProcesses));
    double treeUsed = usedTogether(tree0, cpuOf(tree));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto st = status(world);
    bool connected = st["connected"]["connected"] == true;
    double sent = st["usage"]["up_bytes"].get<double>() - usage0["up_bytes"].get<double>();
    bool flowing = !world.traffic(run).done;
    pagetest::writePng(shots + "/bench-window-idle.png", window.shot());

    std::printf("  idle for %.0f s: home page shown, connected, curl sending through the proxy at %.0f KiB/s\n", secs,
                static_cast<double>(kTrafficRate) / 1024);
    // Chromium keeps a spare renderer or two beside the page's, which is the busiest.
    std::string others;
    for (size_t i = 1; i < chromiumUsed.size(); ++i)
      others += (i > 1 ? ", " : "") + std::to_string(chromiumUsed[i]).substr(0, 5);
    std::printf(
        "    Chromium, the page's renderer    %.3f s CPU = %.2f %% of a core   (goal < 2 %%; %zu other renderer%s: %s "
        "s)\n",
        chromiumUsed[0], chromiumUsed[0] / secs * 100, chromiumUsed.size() - 1, chromiumUsed.size() == 2 ? "" : "s",
        others.empty() ? "-" : others.c_str());
    std::printf("    Chromium, its whole tree         %.3f s CPU = %.2f %% of a core   (goal < 2 %%; %zu processes)\n",
                treeUsed, treeUsed / secs * 100, tree.size());
    if (chromium.wait(60s) != 0) throw std::runtime_error("page_bench.mjs idle failed: " + chromium.output());
    std::string out = chromium.output();
    auto m = wire::Json::parse(out.substr(out.rfind("\n{") + 1));
    std::printf(
        "      its main thread over %.0f s: %.3f s in tasks (script %.3f s, style %.3f s in %d recalculations, layout "
        "%.3f s"
        " in %d)\n",
        m.at("seconds").get<double>(), m.at("main_thread_s").get<double>(), m.at("script_s").get<double>(),
        m.at("style_s").get<double>(), m.at("style_recalcs").get<int>(), m.at("layout_s").get<double>(),
        m.at("layouts").get<int>());
    std::printf(
        "      after garbage collection: DOM nodes %d -> %d, event listeners %d -> %d, script heap %.0f -> %.0f KiB\n",
        m.at("nodes")[0].get<int>(), m.at("nodes")[1].get<int>(), m.at("listeners")[0].get<int>(),
        m.at("listeners")[1].get<int>(), m.at("heap")[0].get<double>() / 1024, m.at("heap")[1].get<double>() / 1024);
    std::printf("    WebKitWebProcess (the window)    %.3f s CPU = %.2f %% of a core   (goal < 2 %%)\n", webkitUsed[0],
                webkitUsed[0] / secs * 100);
    std::printf("    meanwhile through the proxy      %.1f KiB/s up   (still connected: %s, curl still sending: %s)\n",
                sent / secs / 1024, connected ? "yes" : "NO", flowing ? "yes" : "NO");
    if (!flowing) std::fprintf(stderr, "page bench: curl stopped early: %s\n", world.traffic(run).output.c_str());
    if (!connected || !flowing) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
