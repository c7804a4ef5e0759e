/*
 * Turns the race options into one base address for the account service. resolveAPIBase answers at
 * once for a fixed URL; otherwise it builds the routes, gets a winner and hands that winner's
 * document to settleWinner, which picks between the route's own address and the one the document
 * names. A forced route is fetched on the calling thread, while the open race puts its fetches on
 * the pool. The cached address, read before the routes are built, serves both as a route and as
 * the value that tells whether the cache file needs rewriting.
 */
#include "core/discovery/resolve.h"

#include <functional>
#include <memory>
#include <vector>

#include "core/apicache/address.h"
#include "core/apicache/apicache.h"
#include "core/config/config.h"
#include "core/discovery/lambda.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/net/context_watch.h"
#include "lib/net/loop.h"
#include "lib/net/offload.h"
#include "lib/net/race.h"

namespace core {

using namespace std::chrono_literals;

namespace {

// How long the address a document names has to answer before it is learned.
constexpr auto kLearnLimit = 1500ms;

// The name is more than a label: ownBaseOf() and the forced-route pick match on its start, so
// renaming a route means changing them too.
struct raceRoute {
  std::string name;
  std::function<RaceResult(const base::CancelPtr&)> fetch;
};
using RoutePtr = std::shared_ptr<const raceRoute>;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// substr clamps to the length of s, so "ca" tested for "cache" compares unequal instead of reading
// past the end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "direct(耗时 150ms): HTTP 502: ..." for a route that failed.
std::string failureLine(const RaceResult& r) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(r.elapsed);
  return base::strformat("%s(耗时 %v): %v", r.name, ms, r.err);
}

// One route of a race, on the network loop: its fetch runs on the pool, bound to the race's
// deadline and stop, and to the end of its attempt (it lost, or the race ended), so the fetch
// stops at once.
net::Task<base::Result<RaceResult>> runRoute(boost::asio::thread_pool* pool, RoutePtr route, base::CancelPtr race,
                                             net::Context ctx, std::shared_ptr<std::vector<std::string>> failures) {
  base::CancelPtr fc = base::Cancel::childOf(race, ctx.token());
  // The job holds the route and its token by value, so it needs nothing from this coroutine's
  // frame while a pool thread runs it.
  std::function<RaceResult()> work = [route, fc] { return route->fetch(fc); };
  RaceResult r = co_await net::offload<RaceResult>(*pool, std::move(work));
  r.name = route->name;
  if (r.err) {
    // Added here rather than in the pool job, because the routes share this list without a lock.
    failures->push_back(failureLine(r));
    co_return r.err;
  }
  co_return r;
}

// Every route at once; the first success, or the error listing each route's failure in the
// order they came.
net::Task<base::Result<RaceResult>> raceAll(boost::asio::thread_pool* pool, std::vector<RoutePtr> routes,
                                            std::chrono::steady_clock::time_point deadline, base::CancelPtr stop) {
  auto failures = std::make_shared<std::vector<std::string>>();
  std::vector<net::Attempt<RaceResult>> attempts;
  for (const auto& route : routes) {
    // The deadline is a fixed point in time, so waiting for a free pool thread uses up a route's
    // time instead of extending it.
    base::CancelPtr fc = base::Cancel::withDeadline(deadline, stop);
    attempts.push_back(
        [pool, route, fc, failures](net::Context c) { return runRoute(pool, route, fc, std::move(c), failures); });
  }
  net::Disposer<RaceResult> drop = [](RaceResult&) {};  // a late document is simply not used
  net::Context whole;  // no deadline of its own: each fetch carries the race's
  auto won = co_await net::firstOk<RaceResult>(std::move(attempts), whole, std::move(drop));
  if (won) co_return won;
  std::string lines;
  // The message below already opens the first item, so the separator starts with the second:
  // failures A and B become two lines, "- A" and "- B".
  for (const auto& f : *failures) lines += (lines.empty() ? "" : "\n  - ") + f;
  co_return base::errorf("所有线路都失败了:\n  - %s", lines);
}

// The route's own base and its configuration URL: the built-in address for "direct", the cached
// one for "cache…", none for "lambda".
std::string ownBaseOf(std::string_view name, const ApiRaceOptions& opts, std::string_view cachedBase) {
  if (name == "direct") return urlSchemeHost(opts.directURL.empty() ? defaultConfigURL() : opts.directURL);
  if (startsWith(name, "cache")) return std::string(cachedBase);
  return {};
}

void rememberBase(const ApiRaceOptions& opts, std::string_view base, std::string_view learnedFrom) {
  if (auto err = saveAPICache(opts.cachePath, base, learnedFrom)) base::logf("api cache: 写入失败(%v)", err);
}

}  // namespace

std::string defaultConfigURL() { return defaultAPIURL() + "/config"; }

SettledBase settleWinner(std::string_view name, std::string_view data, const ApiRaceOptions& opts,
                         const httpc::Client& learner, std::string_view cachedBase, const base::CancelPtr& stop) {
  // Both stay empty when lambda won, since that route has no address of its own to fall back on.
  std::string ownBase = ownBaseOf(name, opts, cachedBase);
  std::string ownConfig = ownBase.empty() ? std::string() : apiConfigURL(ownBase);
  auto api = parseFirstAPI(data);
  // Comparing configuration URLs puts both addresses through apiConfigURL() first. A document that
  // names no address and one that names the route's own end alike: there is nothing to probe.
  if (!api || equalURL(apiConfigURL(*api), ownConfig)) {
    // A cache win that names itself leaves the file alone; a direct win is written when the cache
    // held another address or none.
    if (!ownBase.empty() && !equalURL(ownBase, cachedBase) && !opts.noCache) rememberBase(opts, ownBase, name);
    return {ownBase, std::string(name)};
  }
  std::string probeURL = apiConfigURL(*api);
  // The 1.5 s start here, not with the race, so they come on top of its limit: with the default 8
  // s the two can take about 9.5 s together.
  auto probe = fetchGeneric(base::Cancel::withTimeout(kLearnLimit, stop), learner, probeURL);
  if (probe.err) {
    base::logf("api learn: %s 暂不可达(%v)，沿用 %s 的基址 %s", probeURL, probe.err, name, ownBase);
    return {ownBase, std::string(name)};
  }
  // Written after the probe has answered, so an address that could not be reached does not replace
  // the cached one.
  if (!opts.noCache) rememberBase(opts, *api, name);
  std::string line = (isLocalURL(*api) ? "local-api" : "api") + shortHost(*api) + " ← 学自 " + std::string(name);
  return {*api, line};
}

RaceOutcome resolveAPIBase(const RaceRuntime& rt, const ApiRaceOptions& opts) {
  if (!opts.fixedURL.empty()) {
    std::string fixed = trimSpace(opts.fixedURL);
    while (!fixed.empty() && fixed.back() == '/') fixed.pop_back();
    if (validURL(fixed)) return {apiURLToBase(fixed), "fixed", {}};
    return {{}, "fixed", base::errorf("DORVINET_API_URL 不是合法的 http/https URL: %q", opts.fixedURL)};
  }
  if (rt.stop && rt.stop->cancelled()) return {{}, {}, base::errCanceled()};
  // Zero or a negative timeout means the default 8 s, not a deadline that has already passed.
  auto limit = opts.timeout.count() > 0 ? opts.timeout : std::chrono::milliseconds(8s);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The second argument turns certificate checks off. It stays false here whatever verifyTLS says;
  // the option reaches the direct and learning clients alone.
  auto checked = newRaceClient(opts.proxy, false, limit);                                 // cache, lambda
  auto direct = newRaceClient(opts.proxy, !opts.verifyTLS, limit);                        // direct
  auto learner = newRaceClient(opts.proxy, !opts.verifyTLS,
                               std::chrono::duration_cast<std::chrono::milliseconds>(kLearnLimit));

  std::string cachedBase;
  if (!opts.noCache) {
    auto loaded = loadAPICache(opts.cachePath);
    if (loaded.error)
      base::logf("api cache: %v，忽略缓存", loaded.error);
    else if (loaded.found)
      cachedBase = loaded.record.URL;
  }

  std::vector<RoutePtr> routes;
  if (!cachedBase.empty()) {
    std::string url = apiConfigURL(cachedBase);
    routes.push_back(std::make_shared<raceRoute>(
        raceRoute{"cache" + shortHost(cachedBase),
                  [checked, url](const base::CancelPtr& c) { return fetchGeneric(c, *checked, url); }}));
  }
  std::string directURL = opts.directURL.empty() ? defaultConfigURL() : opts.directURL;
  routes.push_back(std::make_shared<raceRoute>(raceRoute{
      "direct", [direct, directURL](const base::CancelPtr& c) { return fetchGeneric(c, *direct, directURL); }}));
  routes.push_back(std::make_shared<raceRoute>(
      raceRoute{"lambda", [checked, endpoint = opts.lambdaEndpoint](const base::CancelPtr& c) {
                  return fetchLambda(c, *checked, endpoint);
                }}));

  std::string mode = lower(opts.racer);
  RaceResult winner;
  // Another value, "auto" or a misspelt name alike, falls through to the full race.
  if (mode == "direct" || mode == "lambda" || mode == "cache") {
    RoutePtr picked;
    for (const auto& r : routes)
      if (startsWith(r->name, mode)) {
        picked = r;
        break;
      }
    // This happens for "cache" without a cached address; the other two routes are in the list on
    // every run.
    if (!picked) return {{}, mode, base::errorf("线路 %s 不可用（没有缓存时无 cache 线路）", mode)};
    // Runs on the calling thread, without the pool or the loop, but under the same deadline and
    // stop as a race.
    winner = picked->fetch(base::Cancel::withDeadline(deadline, rt.stop));
    winner.name = picked->name;
    if (winner.err) return {{}, picked->name, winner.err};
  } else {
    auto won = net::runBlocking(rt.loop, raceAll(&rt.pool, routes, deadline, rt.stop));
    if (!won) return {{}, {}, won.error()};
    winner = std::move(*won);
  }

  auto settled = settleWinner(winner.name, winner.data, opts, *learner, cachedBase, rt.stop);
  // Reached when lambda won and its document named no address, or named one that failed the probe.
  if (settled.base.empty())
    return {{}, settled.line, base::errorf("线路 %s 的数据里没有可用的 api 字段", settled.line)};
  return {settled.base, settled.line, {}};
}

}  // namespace core
