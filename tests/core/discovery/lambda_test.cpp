#include "core/discovery/lambda.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lib/base/format.h"
#include "lib/base/json.h"
#include "tests/support/discovery_peer.h"
#include "tests/support/http_server.h"

namespace core {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::shared_ptr<httpc::Client> plainClient() {
  httpc::ClientOptions o;
  o.timeout = 5s;
  o.proxyMode = httpc::ProxyMode::None;
  return std::make_shared<httpc::Client>(o);
}

std::string header(const httpc::Request& req, const std::string& name) {
  for (const auto& [k, v] : req.headers)
    if (k == name) return v;
  return {};
}

TEST(Lambda, DigestsAndEvent) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  std::string key = "Jefe";
  EXPECT_EQ(base::hexEncode(hmacRaw({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                                    "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  auto ev = buildLambdaEvent("GET", "/config", "", "");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev,
            R"({"version":"2.0","routeKey":"GET /config","rawPath":"/config","rawQueryString":"",)"
            R"("headers":{"accept":"application/json","content-type":"application/json"},)"
            R"("requestContext":{"http":{"method":"GET","path":"/config","protocol":"","sourceIp":"","userAgent":""}},)"
            R"("body":"","isBase64Encoded":false})");
}

TEST(Lambda, Credentials) {
  auto built = awsKey();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->keyID.empty());
  EXPECT_FALSE(built->secret.empty());

  auto ok = parseAWSKey(" mfrgg :  mzxw6ytb ");  // trimmed and upper-cased (RFC 4648 vectors)
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->keyID, "abc");
  EXPECT_EQ(ok->secret, "fooba");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"MFRGG", "invalid obfs_key format"},
      {"MF!GG:MZXW6YTB", "invalid access key id: illegal base32 data"},
      {":MZXW6YTB", "invalid access key id: empty value"},
      {"MFRGG:MZXW6Y", "invalid secret access key: illegal base32 data"},  // 6 characters end mid-byte
      {"MFRGG:MZXW6YTB====", "invalid secret access key: illegal base32 data"},  // no padding
      {"MFRGG:", "invalid secret access key: empty value"},
  };
  for (const auto& c : cases) {
    auto r = parseAWSKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Lambda, UnwrapAny) {
  struct Case {
    const char* answer;
    const char* data;   // expected data, or nullptr
    const char* error;  // expected error, or nullptr
  } cases[] = {
      {R"({"code":200,"msg":"ok","data":{"api":"https://a.example"}})", R"({"api":"https://a.example"})", nullptr},
      {R"({"code":500,"msg":"bad","data":{}})", nullptr, "code 500: bad"},
      {R"({"statusCode":200,"body":"{\"api\":\"https://b.example\"}"})", R"({"api":"https://b.example"})", nullptr},
      {R"({"statusCode":502,"body":"gateway"})", nullptr, "Lambda response error: status 502: gateway"},
      // code 0 falls through to the second form, which has no body: the answer itself.
      {R"({"code":0,"data":{}})", R"({"code":0,"data":{}})", nullptr},
      {R"({"api":"https://c.example"})", R"({"api":"https://c.example"})", nullptr},
      {"not json", "not json", nullptr},
  };
  for (const auto& c : cases) {
    auto r = unwrapAny(c.answer);
    if (c.error) {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.answer << ": " << r.error().message();
      EXPECT_EQ(*r, c.data);
    }
  }
}

// The signature is botocore's, to the character, whatever the local time zone says the date is.
TEST(Lambda, SignatureMatchesBotocore) {
  AwsCredentials key{"AKIADORVINETTEST0001", "dorvinet/Test+Secret/Key0000000000000000"};
  ::setenv("TZ", "Asia/Shanghai", 1);  // 16:30 UTC is already the next day there
  ::tzset();
  struct Case {
    std::chrono::system_clock::time_point when;
    const char* amzDate;
    const char* url;
  } cases[] = {
      {utc(2026, 12, 16, 16, 30, 0), "20261216T163000Z",
       "https://lambda.ap-east-1.amazonaws.com/2015-03-31/functions/v-to/invocations"},
      {utc(2026, 12, 31, 23, 59, 59), "20261231T235959Z", "http://127.0.0.1:8123/2015-03-31/functions/v-to/invocations"},
  };
  auto event = buildLambdaEvent("GET", "/config", "", "");
  ASSERT_TRUE(event);
  for (const auto& c : cases) {
    httpc::Request req;
    req.method = "POST";
    req.url = c.url;
    req.headers = {{"content-type", "application/json"}, {"x-amz-invocation-type", "RequestResponse"}};
    ASSERT_FALSE(lambdaSignWith(key, req, *event, c.when));
    EXPECT_EQ(header(req, "x-amz-date"), c.amzDate);
    std::string auth = header(req, "authorization");
    EXPECT_NE(auth.find(std::string("/") + std::string(c.amzDate).substr(0, 8) + "/ap-east-1/lambda/aws4_request"),
              std::string::npos)
        << auth;
    EXPECT_EQ(auth, testsupport::botocoreAuthorization(c.url, *event, c.amzDate, key.keyID, key.secret));
  }
  ::unsetenv("TZ");
  ::tzset();
}

// The whole route against a stand-in that checks each signature with botocore: the built-in
// credentials pass; a stand-in holding other credentials refuses, and the refusal is the route's
// error.
TEST(Lambda, FetchAgainstSigningStandIn) {
  auto key = awsKey();
  ASSERT_TRUE(key);
  auto client = plainClient();
  std::string doc = R"({"api":"https://moved.example/api"})";
  std::string answer = R"({"statusCode":200,"body":)" + wire::dump(doc) + "}";
  testsupport::DiscoveryPeer good({"lambda", answer, "", {{"LAMBDA_KEY_ID", key->keyID}, {"LAMBDA_SECRET", key->secret}}});
  auto r = fetchLambda(base::Cancel::withTimeout(5s), *client, good.url());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, doc);
  EXPECT_GT(r.elapsed.count(), 0);

  testsupport::DiscoveryPeer other({"lambda", answer, "", {{"LAMBDA_KEY_ID", key->keyID}, {"LAMBDA_SECRET", "other"}}});
  r = fetchLambda(base::Cancel::withTimeout(5s), *client, other.url());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Lambda Invoke HTTP error 403: ", 0), 0u) << r.err.message();
}

TEST(Lambda, FunctionAndTransportErrors) {
  struct Case {
    testsupport::HttpReply reply;
    const char* error;
  } cases[] = {
      {{200, "application/json", "boom", {{"X-Amz-Function-Error", "Unhandled"}}}, "Lambda function error (Unhandled): boom"},
      {{429, "application/json", "slow down", {}}, "Lambda Invoke HTTP error 429: slow down"},
      {{200, "application/json", R"({"code":401,"msg":"no","data":null})", {}}, "code 401: no"},  // null data is data
  };
  auto client = plainClient();
  for (const auto& c : cases) {
    testsupport::HttpServer server([&](const testsupport::HttpRequest&) { return c.reply; });
    auto r = fetchLambda(base::Cancel::withTimeout(5s), *client, server.url());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.error);
  }
  // Nothing listens: the transport error, wrapped.
  auto r = fetchLambda(base::Cancel::withTimeout(5s), *client, "http://127.0.0.1:1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("invoke Lambda failed: Post \"http://127.0.0.1:1/2015-03-31/functions/v-to/invocations\": ", 0), 0u)
      << r.err.message();
}

}  // namespace
}  // namespace core
