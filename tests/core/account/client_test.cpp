// The account client alone: calls through core::AcctClient against the account-service
// stand-in, and the reader of one reply.
#include "core/account/client.h"

#include <gtest/gtest.h>

#include "tests/support/account_standin.h"
#include "tests/support/ports.h"

using testsupport::AccountStandin;

TEST(AcctClient, EnvelopeWhateverTheStatusAndBadReplies) {
  AccountStandin svc;
  core::AcctClient c(svc.apiURL());
  auto page = testsupport::textReply(502, "  <html><body>Bad Gateway</body></html>\n");
  svc.setFault("a", page);
  auto bad = c.call(false, "GET", "a", "");
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.badReply);
  EXPECT_EQ(bad.err.message().rfind(R"(bad backend response: "<html><body>Bad Gateway</body></html>" (json: )", 0), 0u)
      << bad.err.message();

  svc.setFault("b", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{}})", 500));
  EXPECT_TRUE(c.call(false, "GET", "b", "").ok());

  // Data that does not fit the record: still a success, the record keeps its value.
  struct Rec {
    std::string Name = "kept";
    static constexpr auto jsonFields() { return std::tuple{wire::field("name", &Rec::Name)}; }
  } rec;
  svc.setFault("c", testsupport::jsonReply(R"({"code":200,"msg":"ok","data":"text"})"));
  EXPECT_TRUE(c.call(false, "GET", "c", "", std::nullopt, rec).ok());
  EXPECT_EQ(rec.Name, "kept");

  svc.setFault("d", testsupport::jsonReply(R"({"code":422,"msg":"nope","data":{"field":"email"}})"));
  auto field = c.call(false, "GET", "d", "");
  EXPECT_EQ(field.code, 422);
  EXPECT_EQ(core::splitField(field.data), "email");

  // A body cut short is a bad reply too, not a hang or a transport error.
  auto cut = testsupport::jsonReply(R"({"code":200,"msg":"ok","data":{"name":"a very long value"}})");
  cut.truncate = true;
  svc.setFault("e", cut);
  EXPECT_TRUE(c.call(false, "GET", "e", "").badReply);
}

TEST(AcctClient, UnreachableAsksForANewBaseOnce) {
  AccountStandin svc;
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api";
  core::AcctClient c(dead);
  std::vector<std::string> asked;
  // The race finds nothing better: no second attempt, the first error stands.
  c.setRefresh([&](const std::string& failed) {
    asked.push_back(failed);
    return false;
  });
  auto first = c.call(false, "GET", "auth_config", "");
  ASSERT_TRUE(first.err);
  EXPECT_FALSE(first.badReply);
  EXPECT_EQ(asked, std::vector<std::string>{dead + "/"});
  // The race moves the base: exactly one more attempt, against the new base.
  c.setRefresh([&](const std::string&) {
    c.setBase(svc.apiURL());
    return true;
  });
  EXPECT_TRUE(c.call(false, "GET", "auth_config", "").ok());
  EXPECT_EQ(svc.calls("auth_config"), 1);
  // A bad reply never asks.
  svc.setFault("auth_config", testsupport::textReply(502, "<html>"));
  int before = static_cast<int>(asked.size());
  c.setRefresh([&](const std::string& failed) {
    asked.push_back(failed);
    return false;
  });
  EXPECT_TRUE(c.call(false, "GET", "auth_config", "").badReply);
  EXPECT_EQ(static_cast<int>(asked.size()), before);
}

// The reply reader alone, as the fuzz harness drives it.
TEST(AcctClient, TheReplyReaderAlone) {
  struct Case {
    int status;
    std::string body;
    bool bad;
    int64_t code;
  } cases[] = {
      {200, R"({"code":200,"msg":"ok","data":[1,2]})", false, 200},
      {500, R"({"code":422,"msg":"no"})", false, 422},
      {200, "<html>", true, 0},
      {307, R"({"code":200,"msg":"ok"})", true, 0},
      {200, R"({"code":"200"})", true, 0},
      {200, std::string(600, '[') + std::string(600, ']'), true, 0},
  };
  for (const auto& c : cases) {
    auto got = core::readAcctReply(c.status, c.body, "");
    EXPECT_EQ(got.result.badReply, c.bad) << c.body.substr(0, 40);
    EXPECT_EQ(static_cast<bool>(got.result.err), c.bad) << c.body.substr(0, 40);
    EXPECT_EQ(got.result.code, c.code) << c.body.substr(0, 40);
  }
  std::string sixThousand = "0";
  for (int i = 1; i < 6000; ++i) sixThousand += ",0";
  auto cut = core::readAcctReply(200, R"({"code":200,"data":{"a":[)" + sixThousand + "]}}", "");
  EXPECT_EQ(cut.cut, 1000u);
  EXPECT_EQ(wire::parse(cut.result.data.text)->at("a").size(), core::kMaxAcctListEntries);
}
