// The endpoint race (resolveAPIBase in race mode, real HTTP over loopback) with the "direct"
// route answering after 20 ms and the "cache" and "lambda" routes accepting the connection and
// never answering. For each run: the time to the result, and how long after it the process is
// back to the descriptors it had before (the losers' sockets and the race's clients closed).
// The servers run in a child process, so only the client's own descriptors are counted.
//   discovery_bench [RUNS]
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/apicache/apicache.h"
#include "core/discovery/resolve.h"
#include "lib/net/loop.h"
#include "tests/support/http_server.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}


// The three routes' servers in a child process (forked before any thread starts): it writes
// their URLs to `out`, one per line, and lives until the benchmark ends.
void serveRoutes(int out) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto reply = [](std::chrono::milliseconds delay) {
    return [delay](const testsupport::HttpRequest&) {
      auto r = testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"version":"1.0.0"}})");
      r.delay = delay;
      return r;
    };
  };
  testsupport::HttpServer direct(reply(20ms));
  testsupport::HttpServer cache(reply(3600s));
  testsupport::HttpServer lambda(reply(3600s));
  std::string urls = direct.url() + "\n" + cache.url() + "\n" + lambda.url() + "\n";
  if (::write(out, urls.data(), urls.size()) != static_cast<ssize_t>(urls.size())) std::_Exit(1);
  ::close(out);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  if (::fork() == 0) {
    ::close(fds[0]);
    serveRoutes(fds[1]);
  }
  ::close(fds[1]);
  std::string urls;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) urls.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  std::vector<std::string> url;
  for (size_t at = 0, nl; (nl = urls.find('\n', at)) != std::string::npos; at = nl + 1) url.push_back(urls.substr(at, nl - at));
  if (url.size() != 3) {
    std::fprintf(stderr, "route servers did not start\n");
    return 1;
  }
  const std::string &directURL = url[0], &cacheURL = url[1], &lambdaURL = url[2];
  testsupport::TempDir dir;

  net::NetLoop loop;
  boost::asio::thread_pool pool(3);
  core::RaceRuntime rt{loop.executor(), pool, base::Cancel::make()};
  core::ApiRaceOptions opts;
  opts.timeout = 8s;
  opts.cachePath = dir.file("cache.bin");
  opts.directURL = directURL + "/api/config";
  opts.lambdaEndpoint = lambdaURL;

  std::vector<double> took, settle;
  int leftAtReturn = 0;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms up (libcurl loaded, first connections)
    // The winner is remembered in the cache: point it at the silent route again.
    if (auto err = core::saveAPICache(opts.cachePath, cacheURL, "bench")) {
      std::fprintf(stderr, "cache: %s\n", err.message().c_str());
      return 1;
    }
    int before = openDescriptors();
    auto start = Clock::now();
    auto out = core::resolveAPIBase(rt, opts);
    auto end = Clock::now();
    if (out.err || out.line != "direct") {
      std::fprintf(stderr, "race failed: %s (%s)\n", out.err.message().c_str(), out.line.c_str());
      return 1;
    }
    if (i == 0) {  // the first run opens what libcurl and OpenSSL keep for good
      std::this_thread::sleep_for(200ms);
      continue;
    }
    int atReturn = openDescriptors() - before;
    while (openDescriptors() > before && Clock::now() - end < 5s) std::this_thread::sleep_for(100us);
    auto back = Clock::now();
    if (openDescriptors() > before) {
      std::fprintf(stderr, "descriptors still open 5 s after the race: %d\n", openDescriptors() - before);
      return 1;
    }
    took.push_back(ms(end - start));
    settle.push_back(ms(back - end));
    leftAtReturn = std::max(leftAtReturn, atReturn);
  }
  std::printf("race, 1 route answering in 20 ms + 2 silent, %d runs:\n", runs);
  std::printf("  resolveAPIBase: median %.1f ms, p90 %.1f ms, max %.1f ms (goal: at most 30 ms)\n",
              percentile(took, 0.5), percentile(took, 0.9), percentile(took, 1.0));
  std::printf("  descriptors of the losers open at return: at most %d; all closed %.2f ms (median), %.2f ms (max) "
              "after it\n",
              leftAtReturn, percentile(settle, 0.5), percentile(settle, 1.0));
  rt.stop->cancel();
  pool.join();
  return 0;
}
