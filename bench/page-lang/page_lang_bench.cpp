// The page's languages, against the page world (the client signed in at the account stand-in
// with 200 orders, connected to a node served by v2ray), in Chromium at the window's size:
//   - switching the language on the account centre's orders sub-page once all 200 orders are
//     fetched: the selector's handler and the next frame, median of SWITCHES switches to each
//     language (goal: at most 100 ms);
//   - the renderer's CPU on the home page, connected (the timer and the status poll write texts
//     every second), SECONDS without the language watcher (Simplified Chinese from the start)
//     and SECONDS with it (English), in two alternating rounds each (goal: no measurable
//     difference, i.e. within the rounds' own spread).
//   page_lang_bench [SECONDS [SWITCHES]]   (defaults 60 and 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "tests/page/page_world.h"
#include "tests/support/process.h"

namespace {

using pagetest::PageWorld;

constexpr int kOrders = 200;

void expectOK(const httpc::Response& r, const char* what) {
  if (r.body.find("\"ok\":true") == std::string::npos) throw std::runtime_error(std::string(what) + ": " + r.body);
}

// Runs bench/page-lang/page_lang_bench.mjs; its JSON answer (its last line).
wire::Json runNode(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv = {"node", testsupport::sourcePath("bench/page-lang/page_lang_bench.mjs")};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Process p(argv);
  auto status = p.wait(limit);
  if (status != 0) throw std::runtime_error("page_lang_bench.mjs " + args[0] + " failed: " + p.output());
  std::string out = p.output();
  size_t line = out.rfind("\n{");
  return wire::Json::parse(out.substr(line == std::string::npos ? 0 : line + 1));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printSwitches(const char* label, const wire::Json& list) {
  std::vector<double> frame, script;
  for (const auto& s : list) {
    frame.push_back(s.at("frame_ms").get<double>());
    script.push_back(s.at("script_ms").get<double>());
  }
  auto [lo, hi] = std::minmax_element(frame.begin(), frame.end());
  std::printf(
      "  to %-22s median %6.1f ms to the next frame (min %.1f, max %.1f), its handler %.1f ms   (goal <= 100 ms)\n",
      label, median(frame), *lo, *hi, median(script));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
    int switches = argc > 2 ? std::stoi(argv[2]) : 9;
    PageWorld world;
    auto& client = world.client();
    expectOK(client.post("/v1/acct/login", wire::Json{{"email", world.email()}, {"password", world.password()}}.dump()),
             "sign in");
    world.addPaidOrders(kOrders);
    expectOK(client.get("/v1/acct/nodes"), "the account's nodes");  // what "api-1" is
    expectOK(client.post("/v1/select_node", R"({"id":"api-1"})"), "select node");
    expectOK(client.post("/v1/connect"), "connect");

    std::printf("the page's languages in Chromium at 390x645\n");
    auto sw = runNode({"switch", world.pageURL(), std::to_string(switches)}, std::chrono::seconds(120 + 5 * switches));
    std::printf("  switching on the orders sub-page, %d orders fetched (%d text nodes in the document)\n",
                sw.at("orders").get<int>(), sw.at("text_nodes").get<int>());
    std::printf("  the first switch to English: %.1f ms to the next frame (its handler %.1f ms), back %.1f ms\n",
                sw.at("first").at("frame_ms").get<double>(), sw.at("first").at("script_ms").get<double>(),
                sw.at("first_back").at("frame_ms").get<double>());
    printSwitches("English", sw.at("en"));
    printSwitches("Traditional Chinese", sw.at("zh-TW"));
    printSwitches("Simplified Chinese", sw.at("zh-CN"));

    auto idle = runNode({"idle", world.pageURL(), std::to_string(seconds)}, std::chrono::seconds(2 * seconds + 180));
    std::printf("  the renderer's CPU on the home page, connected, %d s each way (two rounds of %d s, in turn)\n",
                seconds, seconds / 2);
    double shares[2];
    int i = 0;
    for (const char* variant : {"plain", "watched"}) {
      double cpu = 0, secs = 0;
      std::string rounds;
      for (const auto& r : idle.at(variant)) {
        if (r.at("ring") != "on")
          throw std::runtime_error(std::string(variant) + ": the page no longer shows a connection");
        double c = r.at("cpu_s").get<double>(), s = r.at("seconds").get<double>();
        cpu += c;
        secs += s;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%.3f %%", rounds.empty() ? "" : ", ", c / s * 100);
        rounds += buf;
      }
      shares[i++] = cpu / secs * 100;
      std::printf("    %-34s %.3f s CPU over %.1f s = %.3f %% of a core   (rounds: %s)\n",
                  std::string(variant) == "plain" ? "no watcher (Simplified Chinese)" : "watcher active (English)", cpu,
                  secs, cpu / secs * 100, rounds.c_str());
    }
    std::printf("    difference                         %+.3f %% of a core   (goal: none measurable)\n",
                shares[1] - shares[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page-lang bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
