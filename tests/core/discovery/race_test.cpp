#include "core/discovery/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/apicache/apicache.h"
#include "lib/net/loop.h"
#include "tests/support/discovery_peer.h"
#include "tests/support/http_server.h"
#include "tests/support/tempdir.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

constexpr const char* kRefused = "http://127.0.0.1:1";  // nothing listens on port 1

std::string envelope(const std::string& api) {
  return R"({"code":200,"msg":"ok","data":{"api":")" + api + R"(","version":"1.0.0"}})";
}

// A document without a usable "api": the winning route keeps its own base.
const std::string kNoAPI = R"({"code":200,"msg":"ok","data":{"version":"1.0.0"}})";

// A configuration-document server: every request answered with `body` after `delay`.
std::unique_ptr<HttpServer> docServer(std::string body, std::chrono::milliseconds delay = 0ms, int status = 200) {
  return std::make_unique<HttpServer>([body, delay, status](const HttpRequest&) {
    HttpReply r = testsupport::jsonReply(body, status);
    r.delay = delay;
    return r;
  });
}
// A route that never answers within any test's deadline.
std::unique_ptr<HttpServer> hangingServer() { return docServer("{}", 3600s); }

class Race : public ::testing::Test {
 protected:
  Race() {
    opts.racer = "auto";
    opts.timeout = 20s;
    opts.cachePath = dir.file("cache.bin");
    opts.directURL = std::string(kRefused) + "/api/config";
    opts.lambdaEndpoint = kRefused;
  }
  ~Race() override {
    stop->cancel();
    pool.join();
  }

  RaceOutcome race() { return resolveAPIBase(rt, opts); }
  void cacheBase(const std::string& base) { ASSERT_FALSE(saveAPICache(opts.cachePath, base, "test")); }
  std::string cachedURL() {
    auto c = loadAPICache(opts.cachePath);
    return c.found ? c.record.URL : "";
  }

  testsupport::TempDir dir;
  net::NetLoop loop;
  boost::asio::thread_pool pool{3};
  base::CancelPtr stop = base::Cancel::make();
  RaceRuntime rt{loop.executor(), pool, stop};
  ApiRaceOptions opts;
};

TEST(RaceOptions, FromEnvironment) {
  struct Var {
    const char* name;
    const char* value;
  };
  const char* names[] = {"DORVINET_API_RACER", "DORVINET_API_TIMEOUT", "DORVINET_API_NO_CACHE", "DORVINET_API_PROXY",
                         "DORVINET_API_URL",   "DORVINET_API_SKIP_TLS", "DORVINET_LAMBDA_ENDPOINT"};
  auto with = [&](std::initializer_list<Var> vars) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& v : vars) ::setenv(v.name, v.value, 1);
    auto o = apiRaceOptionsFromEnv("/tmp/cache.bin");
    for (const char* n : names) ::unsetenv(n);
    return o;
  };
  auto d = with({});
  EXPECT_EQ(d.racer, "auto");
  EXPECT_EQ(d.timeout, 8s);
  EXPECT_FALSE(d.noCache);
  EXPECT_TRUE(d.verifyTLS);
  EXPECT_EQ(d.cachePath, "/tmp/cache.bin");
  EXPECT_EQ(d.lambdaEndpoint, "https://lambda.ap-east-1.amazonaws.com");
  EXPECT_EQ(d.directURL, defaultConfigURL());
  EXPECT_EQ(d.directURL.rfind("https://", 0), 0u);
  EXPECT_EQ(d.directURL.substr(d.directURL.size() - 11), "/api/config");
  for (const char* t : {"abc", "0", "-3", " 5", "5 ", ""}) EXPECT_EQ(with({{"DORVINET_API_TIMEOUT", t}}).timeout, 8s) << t;
  EXPECT_EQ(with({{"DORVINET_API_TIMEOUT", "3"}}).timeout, 3s);
  EXPECT_EQ(with({{"DORVINET_API_RACER", "  "}}).racer, "auto");
  auto o = with({{"DORVINET_API_RACER", " LAMBDA "},
                 {"DORVINET_API_NO_CACHE", "1"},
                 {"DORVINET_API_PROXY", " http://127.0.0.1:8080 "},
                 {"DORVINET_API_URL", " http://x.example/api "},
                 {"DORVINET_API_SKIP_TLS", "yes"},
                 {"DORVINET_LAMBDA_ENDPOINT", " http://127.0.0.1:9 "}});
  EXPECT_EQ(o.racer, "LAMBDA");
  EXPECT_TRUE(o.noCache);
  EXPECT_EQ(o.proxy, "http://127.0.0.1:8080");
  EXPECT_EQ(o.fixedURL, "http://x.example/api");
  EXPECT_FALSE(o.verifyTLS);
  EXPECT_EQ(o.lambdaEndpoint, "http://127.0.0.1:9");
}

TEST_F(Race, FixedURLFetchesNothing) {
  auto direct = docServer(envelope("http://127.0.0.1:9"));
  opts.directURL = direct->url() + "/api/config";
  opts.fixedURL = "http://127.0.0.1:7/api/";
  auto r = race();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.base, "http://127.0.0.1:7");
  EXPECT_EQ(r.line, "fixed");
  opts.fixedURL = "ftp://x.example";
  r = race();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "DORVINET_API_URL 不是合法的 http/https URL: \"ftp://x.example\"");
  EXPECT_EQ(r.line, "fixed");
  EXPECT_EQ(direct->requestCount(), 0u);
}

TEST_F(Race, SingleRouteModes) {
  auto direct = docServer(envelope("http://127.0.0.1:9"));
  auto lambda = docServer(R"({"statusCode":200,"body":"{\"api\":\"http://127.0.0.1:9\"}"})");
  opts.directURL = direct->url() + "/api/config";
  opts.lambdaEndpoint = lambda->url();
  opts.racer = "LAMBDA";  // only the lambda route; its named API does not answer, so no base
  auto r = race();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "线路 lambda 的数据里没有可用的 api 字段");
  EXPECT_EQ(lambda->requestCount(), 1u);
  EXPECT_EQ(direct->requestCount(), 0u);

  opts.racer = "cache";  // and there is no cache
  r = race();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "线路 cache 不可用（没有缓存时无 cache 线路）");
  EXPECT_EQ(r.line, "cache");

  opts.racer = "direct";
  r = race();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.line, "direct");  // its named API did not answer: the route's own base
  EXPECT_EQ(r.base, direct->url());
  EXPECT_EQ(lambda->requestCount(), 1u);
}

// The first success wins and the race does not wait for the routes that hang.
TEST_F(Race, FirstSuccessWinsOverHangingRoutes) {
  auto cache = hangingServer();
  auto lambda = hangingServer();
  auto direct = docServer(kNoAPI, 20ms);
  cacheBase(cache->url());
  opts.directURL = direct->url() + "/api/config";
  opts.lambdaEndpoint = lambda->url();
  auto start = std::chrono::steady_clock::now();
  auto r = race();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.base, direct->url());
  EXPECT_EQ(r.line, "direct");
  EXPECT_LT(took, opts.timeout / 2);  // it did not sit out the hanging routes' deadline
  EXPECT_EQ(cachedURL(), direct->url());  // a base other than the cached one is remembered
}

TEST_F(Race, LearnsTheAddressTheDocumentNames) {
  auto api = docServer(envelope("whatever"));
  auto direct = docServer(envelope(api->url() + "/api/"));
  opts.directURL = direct->url() + "/api/config";
  auto r = race();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.base, api->url() + "/api");
  EXPECT_EQ(r.line, "local-api(127.0.0.1:" + std::to_string(api->port()) + ") ← 学自 direct");
  EXPECT_EQ(api->requestCount(), 1u);
  EXPECT_EQ(cachedURL(), api->url());
  EXPECT_EQ(loadAPICache(opts.cachePath).record.LearnedFrom, "direct");
}

TEST_F(Race, OwnHostIsNotProbedAndADeadOneIsNotLearned) {
  std::string named;  // set before each race
  HttpServer direct([&named](const HttpRequest&) { return testsupport::jsonReply(envelope(named)); });
  opts.directURL = direct.url() + "/api/config";
  opts.racer = "direct";  // the route's own base goes to the cache, which would race it next time
  std::string host = direct.url().substr(7);
  for (const std::string& own : {"HTTP://" + host + "/", "http://" + host + "/api/", "Http://" + host}) {
    named = own;
    size_t asked = direct.requestCount();
    auto r = race();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.line, "direct") << own;
    EXPECT_EQ(r.base, direct.url()) << own;
    EXPECT_EQ(direct.requestCount(), asked + 1) << own;  // the document's fetch, no probe
  }

  auto pointsAway = docServer(envelope(std::string(kRefused) + "/api"));
  opts.directURL = pointsAway->url() + "/api/config";
  auto r = race();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.base, pointsAway->url());
  EXPECT_EQ(r.line, "direct");
  EXPECT_EQ(cachedURL(), direct.url());  // a probe that failed writes nothing
}

TEST_F(Race, LambdaWithoutAPIFailsTheRaceFirst) {
  auto lambda = docServer(R"({"statusCode":200,"body":"{\"version\":\"1.0.0\"}"})");
  auto direct = docServer(kNoAPI, 2s);
  opts.directURL = direct->url() + "/api/config";
  opts.lambdaEndpoint = lambda->url();
  auto r = race();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "线路 lambda 的数据里没有可用的 api 字段");
}

TEST_F(Race, AllRoutesFailing) {
  auto direct = docServer("upstream down", 0ms, 502);
  auto lambda = docServer("throttled", 0ms, 429);
  cacheBase(kRefused);
  opts.directURL = direct->url() + "/api/config";
  opts.lambdaEndpoint = lambda->url();
  auto r = race();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.base.empty());
  const std::string& m = r.err.message();
  EXPECT_EQ(m.rfind("所有线路都失败了:\n  - ", 0), 0u) << m;
  for (const char* part : {"\n  - cache(127.0.0.1:1)(耗时 ", "\n  - direct(耗时 ", "): HTTP 502: upstream down",
                           "\n  - lambda(耗时 ", "): Lambda Invoke HTTP error 429: throttled"})
    EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 3);
}

TEST_F(Race, HangingRoutesAreCutAtTheDeadline) {
  auto cache = hangingServer();
  auto direct = hangingServer();
  auto lambda = hangingServer();
  cacheBase(cache->url());
  opts.timeout = 1s;
  opts.directURL = direct->url() + "/api/config";
  opts.lambdaEndpoint = lambda->url();
  auto r = race();
  ASSERT_TRUE(r.err);
  const std::string& m = r.err.message();
  for (const char* route : {"\n  - cache(", "\n  - direct(耗时 ", "\n  - lambda(耗时 "})
    EXPECT_NE(m.find(route), std::string::npos) << route << " in " << m;
  EXPECT_NE(m.find("invoke Lambda failed: Post "), std::string::npos) << m;
}

TEST_F(Race, NoCacheMeansNoCacheRouteAndNoWrite) {
  auto cache = docServer(kNoAPI);
  auto api = docServer(envelope("x"));
  auto direct = docServer(envelope(api->url()), 50ms);
  cacheBase(cache->url());
  opts.noCache = true;
  opts.directURL = direct->url() + "/api/config";
  auto r = race();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.base, api->url());
  EXPECT_EQ(cache->requestCount(), 0u);
  EXPECT_EQ(cachedURL(), cache->url());
}

TEST_F(Race, RedirectsUpToThreeHops) {
  std::atomic<int> asked{0};
  int hops = 3;
  HttpServer chain([&](const HttpRequest& req) {
    ++asked;
    int n = std::stoi(req.path.substr(1));
    if (n < hops) return HttpReply{302, "text/plain", "moved " + std::to_string(n), {{"Location", std::to_string(n + 1)}}};
    return testsupport::jsonReply(envelope("http://127.0.0.1:9"));
  });
  auto client = newRaceClient("", false, 5s);
  auto r = fetchGeneric(base::Cancel::withTimeout(5s), *client, chain.url() + "/0");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, R"({"api":"http://127.0.0.1:9","version":"1.0.0"})");
  EXPECT_EQ(asked.load(), 4);
  hops = 4;  // a fourth 3xx is the answer
  r = fetchGeneric(base::Cancel::withTimeout(5s), *client, chain.url() + "/0");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "HTTP 302: moved 3");
}

// HTTPS routes trust what the platform's usual CA settings say; only the built-in route may be
// told to skip the check.
TEST_F(Race, HttpsWithATestCA) {
  testsupport::DiscoveryPeer tls({"config", kNoAPI, dir.file("tls"), {}});
  opts.directURL = tls.url() + "/api/config";
  opts.racer = "direct";
  auto r = race();
  ASSERT_TRUE(r.err);  // the test CA is not trusted yet
  opts.verifyTLS = false;
  r = race();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.base, tls.url());

  cacheBase(tls.url());
  opts.racer = "cache";  // the cache route always checks
  r = race();
  ASSERT_TRUE(r.err);
  ::setenv("SSL_CERT_FILE", dir.file("tls/ca.pem").c_str(), 1);
  r = race();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.line, "cache(127.0.0.1:" + std::to_string(tls.port()) + ")");
  EXPECT_EQ(r.base, tls.url());
}

}  // namespace
}  // namespace core
