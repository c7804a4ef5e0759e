// The mode, listener, relay-credential and rule-update endpoints in-process: what a request may
// change, what a request with members missing or of the wrong type or an oversized body does,
// and parallel updates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "lib/net/tcp.h"
#include "tests/core/control/harness.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"

using namespace std::chrono_literals;

using controltest::Harness;

// Sends good and bad bodies to the settings endpoints of an in-process client and looks for their
// effect in the reply, in the status and in the saved configuration file. The refusal tests first
// bring the client into a known state, so that even a partly applied request would show. Endpoints
// answer bad input differently: some with status 400, others with an ordinary reply that carries
// the unchanged settings. The update test redirects the download through environment variables of
// the whole process, which it sets before the harness exists and removes at the end.
TEST(SetMode, MembersOfTheWrongTypeChangeNothing) {
  Harness h;
  ASSERT_EQ(Harness::json(h.post("/v1/set_mode", R"({"allow_lan":false})"))["allow_lan"], false);
  // The third body pairs a wrong mode with a valid allow_lan: one bad member must refuse the whole
  // request, not just itself.
  for (const char* body : {R"({"allow_lan":"true","bypass_china":"true"})", R"({"bypass_china":0})",
                           R"({"mode":1,"allow_lan":true})", R"({"dns_upstream":["1.1.1.1"]})"}) {
    SCOPED_TRACE(body);
    auto r = h.post("/v1/set_mode", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad json\n");
  }
  auto st = Harness::json(h.get("/v1/status"));
  EXPECT_EQ(st["allow_lan"], false);
  EXPECT_EQ(st["bypass_china"], true);
  EXPECT_EQ(st["dns_upstream"], "8.8.8.8:53");
  // The file stores the opposite sense: allow_lan false is saved as block_lan true.
  EXPECT_EQ(h.file()["block_lan"], true);
  EXPECT_FALSE(h.file().contains("proxy_china"));
}

TEST(SetMode, BodyThatIsNotJSONChangesNothingAndAnswersTheSettings) {
  Harness h;
  for (const char* body : {"", "not json", "{\"allow_lan\":"}) {
    SCOPED_TRACE(body);
    // The whole reply is compared, so a member added to it must be added here too.
    EXPECT_EQ(Harness::json(h.post("/v1/set_mode", body)),
              wire::Json::parse(R"({"allow_lan":true,"bypass_china":true,"dns_upstream":"8.8.8.8:53","mode":"socks","ok":true})"));
  }
}

TEST(Credentials, ABodyWithoutTheWholeIdentityIsRefusedAndSavesNothing) {
  Harness h;
  auto set = h.post("/v1/authenticate", R"({"broker_url":"http://127.0.0.1:7/rpc","uid":7,"secret":"s7"})");
  ASSERT_EQ(set.body, "{\"ok\":true,\"uid\":7}\n");
  wire::Json saved = h.file();
  // Where these bodies carry values, they differ from the saved ones (port 8, uid 8, s8), so
  // saving even one member would change the file. A uid of null or 1.5 does not count as given.
  for (const char* body : {"null", "{}", R"({"combo_id":1.5})", R"({"broker_url":"http://127.0.0.1:8/rpc","uid":8})",
                           R"({"uid":8,"secret":"s8"})", R"({"broker_url":"http://127.0.0.1:8/rpc","secret":"s8"})",
                           R"({"broker_url":"http://127.0.0.1:8/rpc","uid":null,"secret":"s8"})",
                           R"({"broker_url":"http://127.0.0.1:8/rpc","uid":1.5,"secret":"s8"})"}) {
    SCOPED_TRACE(body);
    auto r = h.post("/v1/authenticate", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad json\n");
  }
  EXPECT_EQ(h.file(), saved);
  auto engine = Harness::json(h.get("/v1/status"))["connected"];
  EXPECT_EQ(engine["broker_url"], "http://127.0.0.1:7/rpc");
  EXPECT_EQ(engine["uid"], 7);
  // Empty values given on purpose still replace the identity.
  EXPECT_EQ(h.post("/v1/authenticate", R"({"broker_url":"","uid":0,"secret":""})").body, "{\"ok\":true,\"uid\":0}\n");
  EXPECT_EQ(h.file()["uid"], 0);
  EXPECT_EQ(h.file()["secret"], "");
}

TEST(ExtraListener, AddressChecks) {
  struct Case {
    const char* addr;
    const char* msg;
  };
  // The host is judged before the port, and an empty port gets the range message, whereas a
  // missing colon gets the format message. The accepted edges are 1024 and 65535.
  for (auto c : {Case{"0.0.0.0:1080", "只能使用本机地址 127.0.0.1，避免被局域网访问"},
                 Case{"[::1]:1080", "只能使用本机地址 127.0.0.1，避免被局域网访问"},
                 Case{"127.0.0.1:80", "端口范围为 1024-65535"}, Case{"127.0.0.1:99999", "端口范围为 1024-65535"},
                 Case{"127.0.0.1:x", "端口范围为 1024-65535"}, Case{"127.0.0.1:", "端口范围为 1024-65535"},
                 Case{"127.0.0.1", "地址格式应为 127.0.0.1:端口"}, Case{"127.0.0.1:1024", ""},
                 Case{"127.0.0.1:65535", ""}}) {
    SCOPED_TRACE(c.addr);
    auto err = core::validSocks5Addr(c.addr);
    // No error is turned into empty text, so an empty msg in the table means the address is
    // accepted.
    EXPECT_EQ(err ? err.message() : "", c.msg);
  }
}

TEST(ExtraListener, BodyIsReadFromItsFirst4096BytesAndWrongTypesAreRefused) {
  Harness h;
  uint16_t port = testsupport::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // A complete object followed by more than the limit: the object counts.
  std::string padded = R"({"enabled":true,"addr":")" + addr + R"("})" + std::string(5000, ' ');
  auto on = Harness::json(h.post("/v1/socks5", padded));
  EXPECT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["data"]["running"], true);

  // "true" as a text is not true: refused, the listener keeps running.
  auto wrong = Harness::json(h.post("/v1/socks5", R"({"enabled":"false"})"));
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["field"], "enabled");
  EXPECT_TRUE(h.ctl().socks5().running());
  EXPECT_EQ(h.file()["socks5_enabled"], true);

  // An object that only ends after the first 4,096 bytes cannot be read: nothing changes.
  auto late = Harness::json(h.post("/v1/socks5", std::string(4090, ' ') + R"({"enabled":false})"));
  // After 4,090 spaces just six bytes of the object remain within the limit, {"enab, which is not
  // JSON. The reply is still ok and shows the unchanged state.
  EXPECT_EQ(late["ok"], true);
  EXPECT_EQ(late["data"]["enabled"], true);
  EXPECT_TRUE(h.ctl().socks5().running());

  // The same object without the spaces does stop the listener, so the padding alone made the
  // difference.
  auto off = Harness::json(h.post("/v1/socks5", R"({"enabled":false})"));
  EXPECT_EQ(off["data"]["running"], false);
  EXPECT_FALSE(h.ctl().socks5().running());
}

TEST(RulesUpdate, ParallelRequestsShareOneDownload) {
  // A source that answers late, and then with nothing usable.
  testsupport::HttpServer source([](const testsupport::HttpRequest&) {
    auto rep = testsupport::textReply(404, "not found");
    rep.delay = 1500ms;
    return rep;
  });
  ::setenv("DORVINET_RULES_DOMAIN_URLS", (source.url() + "/domains").c_str(), 1);
  ::setenv("DORVINET_RULES_IP_URLS", (source.url() + "/ips").c_str(), 1);
  Harness h;
  std::vector<std::future<wire::Json>> updates;
  // The async policy gives each request its own thread, and the source's delay of 1.5 s leaves
  // time for all six to arrive during the first download.
  for (int i = 0; i < 6; ++i)
    updates.push_back(std::async(std::launch::async, [&] { return Harness::json(h.post("/v1/rules/update")); }));
  std::vector<std::string> msgs;
  for (auto& f : updates) {
    auto r = f.get();
    EXPECT_EQ(r["ok"], false);
    msgs.push_back(r["msg"].get<std::string>());
  }
  // Two list addresses are set, yet one request is counted: the failure of one list ends the
  // update before the other is fetched.
  EXPECT_EQ(source.requestCount(), 1u);  // one download answered all six
  for (const auto& m : msgs) EXPECT_EQ(m, msgs.front());
  ::unsetenv("DORVINET_RULES_DOMAIN_URLS");
  ::unsetenv("DORVINET_RULES_IP_URLS");
}
