// The sign-in and profile endpoints, in-process against the account-service stand-in.
#include <gtest/gtest.h>

#include "tests/core/control/account_fixture.h"
#include "tests/core/control/harness.h"
#include "tests/support/account_standin.h"

using controltest::failure;
using controltest::Harness;
using testsupport::AccountStandin;

namespace {

struct Signed {
  AccountStandin svc;
  std::unique_ptr<Harness> h;
  Signed() {
    svc.addUser("ann@example.com", "secret-1");
    h = std::make_unique<Harness>([&](core::Config& c) { c.APIURL = svc.apiURL(); });
  }
  wire::Json post(const std::string& path, const std::string& body = "") { return Harness::json(h->post(path, body)); }
  wire::Json get(const std::string& path) { return Harness::json(h->get(path)); }
  // Reads the configuration afresh on each call, so a check made after a request sees what that
  // request stored.
  core::Config cfg() { return h->ctl().config().current(); }
  // ASSERT_EQ needs a void function and returns from signIn alone: after a failed login the
  // calling test runs on, and its later checks may fail too.
  void signIn() {
    auto r = post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1"})");
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
};

}  // namespace

TEST(Account, SignInStoresTheSessionAndAnswersTheUser) {
  Signed s;
  // A missing password is refused without naming a field, while the wrong one below is pinned to
  // "password".
  EXPECT_EQ(s.post("/v1/acct/login", R"({"email":"ann@example.com"})"), failure("邮箱或密码不能为空"));
  EXPECT_EQ(s.post("/v1/acct/login", R"({"email":"ann@example.com","password":"wrong"})"),
            failure("邮箱或密码错误", "password"));
  auto ok = s.post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1"})");
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the comparison fixes the order in which the fields
  // are answered as well as their names.
  for (auto it = ok["data"]["user"].begin(); it != ok["data"]["user"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "nickname", "expire_time", "is_vip", "balance",
                                            "expire_time_vip", "has_time", "checked_today", "invite_bound",
                                            "first_discount", "first_discount_set"}));
  EXPECT_EQ(ok["data"]["user"]["email"], "ann@example.com");
  EXPECT_EQ(s.cfg().APIToken, s.svc.tokenOf("ann@example.com"));
  EXPECT_EQ(Harness::json(s.h->get("/v1/status"))["api_email"], "ann@example.com");
  // What was sent: keys in order, an empty code as "", platform "mac", no token.
  auto login = s.svc.lastCall("login");
  // Stops the test when no login was recorded, because the result is dereferenced below.
  ASSERT_TRUE(login);
  EXPECT_EQ(wire::dump(login->body), R"({"captcha":"","email":"ann@example.com","password":"secret-1","platform":"mac"})");
  EXPECT_TRUE(login->token.empty());
  EXPECT_EQ(s.get("/v1/acct/me")["data"]["user"]["id"], ok["data"]["user"]["id"]);
}

TEST(Account, CodesTravelWithTheCookieOfTheirExchange) {
  Signed s;
  // The second flag decides whether sign-in asks for a code. Here both are on, so the login below
  // has to carry one.
  s.svc.setVerification(true, true);
  EXPECT_EQ(s.get("/v1/acct/auth_config")["data"], wire::Json::parse(R"({"email_verify":true,"login_email_verify":true})"));
  EXPECT_EQ(s.post("/v1/acct/send_login_captcha", R"({"email":"ann@example.com"})")["data"],
            wire::Json::parse(R"({"sent":true})"));
  std::string code = s.svc.codeSentTo("ann@example.com");
  // The raw string ends just after the opening quote of the captcha value and the last piece
  // closes it: a code 1234 gives "captcha":"1234"}.
  auto ok = s.post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1","captcha":")" + code + "\"}");
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  // The test sets no cookie itself, so the one seen here was kept by the client from an earlier
  // answer.
  EXPECT_FALSE(s.svc.lastCall("login")->cookie.empty());

  // Registration signs in at once without a code: only when sign-in asks for none does that work.
  s.svc.setVerification(true, false);
  EXPECT_EQ(s.post("/v1/acct/send_register_captcha", R"({"email":"bob@example.com"})")["ok"], true);
  auto reg = s.post("/v1/acct/register", R"({"email":"bob@example.com","password":"pw-bob-1","captcha":")" +
                                             s.svc.codeSentTo("bob@example.com") + "\"}");
  EXPECT_EQ(reg["data"], wire::Json::parse(R"({"auto_login":true})")) << reg.dump();
  // The stored address is bob's although the test posted no login for him: registering did it.
  EXPECT_EQ(s.cfg().APIEmail, "bob@example.com");
  auto sent = s.svc.lastCall("register");
  // dist_code is not in the posted body; the client adds it before passing the request on.
  EXPECT_EQ(wire::dump(sent->body), R"({"captcha":")" + s.svc.codeSentTo("bob@example.com") +
                                        R"(","dist_code":"DORVDEV1","email":"bob@example.com","password":"pw-bob-1"})");
}

TEST(Account, RegistrationWhoseSignInFailsStillSucceeds) {
  Signed s;
  // The fault hits the login call alone, so the account is created and then the sign-in that
  // follows it fails.
  s.svc.setFault("login", testsupport::jsonReply(R"({"code":500,"msg":"busy"})"));
  auto reg = s.post("/v1/acct/register", R"({"email":"cy@example.com","password":"pw-cy-12"})");
  EXPECT_EQ(reg["data"], wire::Json::parse(R"({"auto_login":false})")) << reg.dump();
  EXPECT_TRUE(s.cfg().APIToken.empty());
  // Being refused as already registered proves that the first request did create the account,
  // though it left no token.
  EXPECT_EQ(s.post("/v1/acct/register", R"({"email":"cy@example.com","password":"pw-cy-12"})"),
            failure("该邮箱已注册", "email"));
}

TEST(Account, ExpiredSignInClearsWhereItShould) {
  Signed s;
  s.signIn();
  // From here the service refuses the token that the client still holds.
  s.svc.signInElsewhere("ann@example.com");
  // A password change told 301 keeps the token; the profile then clears it.
  EXPECT_EQ(s.post("/v1/acct/password", R"({"password":"secret-1","new_password":"secret-2"})"), failure("登录已过期，请重新登录"));
  EXPECT_FALSE(s.cfg().APIToken.empty());
  EXPECT_EQ(s.get("/v1/acct/me"), failure("登录已过期，请重新登录"));
  EXPECT_TRUE(s.cfg().APIToken.empty());
  EXPECT_TRUE(s.cfg().APIEmail.empty());
  // The same request now gets another message: with the token cleared there is no session left to
  // expire.
  EXPECT_EQ(s.get("/v1/acct/me"), failure("未登录"));
  EXPECT_EQ(s.post("/v1/acct/password", R"({"password":"a","new_password":"b"})"), failure("未登录"));
}

TEST(Account, PasswordChangeSignsOutButKeepsTheEmail) {
  Signed s;
  s.signIn();
  // A wrong old password must not end the session, since the next request still needs it.
  EXPECT_EQ(s.post("/v1/acct/password", R"({"password":"bad","new_password":"secret-2"})"), failure("原密码错误", "password"));
  EXPECT_EQ(s.post("/v1/acct/password", R"({"password":"secret-1","new_password":"secret-2"})")["data"],
            wire::Json::parse(R"({"auto_logout":true})"));
  EXPECT_TRUE(s.cfg().APIToken.empty());
  // The email outlives the token here, whereas an expired sign-in or a reset clears both.
  EXPECT_EQ(s.cfg().APIEmail, "ann@example.com");
}

TEST(Account, SignOutAndResetWhateverTheService) {
  Signed s;
  s.signIn();
  // The 502 carries plain text instead of JSON, yet sign-out must still answer ok and drop the
  // token.
  s.svc.setFault("logout", testsupport::textReply(502, "down"));
  auto out = s.post("/v1/acct/logout");
  EXPECT_EQ(out, wire::Json::parse(R"({"code":200,"data":null,"msg":"ok","ok":true})"));
  EXPECT_TRUE(s.cfg().APIToken.empty());

  // The sign-out above removed the token, so a new session is needed for the reset to have
  // something to clear.
  s.signIn();
  EXPECT_EQ(s.post("/v1/acct/send_captcha", R"({"email":"ann@example.com"})")["ok"], true);
  auto reset = s.post("/v1/acct/reset", R"({"email":"ann@example.com","password":"secret-3","captcha":")" +
                                            s.svc.codeSentTo("ann@example.com") + "\"}");
  EXPECT_EQ(reset["data"], wire::Json::parse(R"({"auto_login":false})")) << reset.dump();
  EXPECT_TRUE(s.cfg().APIToken.empty());
  EXPECT_TRUE(s.cfg().APIEmail.empty());
}

TEST(Account, AuthConfigFallsBackToAllOff) {
  Signed s;
  s.svc.setFault("auth_config", testsupport::jsonReply(R"({"code":500,"msg":"x"})"));
  // The service's error does not reach the caller: the answer is an ordinary success with both
  // flags false.
  EXPECT_EQ(s.get("/v1/acct/auth_config"),
            wire::Json::parse(R"({"code":200,"data":{"email_verify":false,"login_email_verify":false},"msg":"ok","ok":true})"));
  EXPECT_TRUE(s.svc.lastCall("auth_config")->token.empty());
}

TEST(Account, UnreachableServiceIsReportedNotWaitedFor) {
  // Uses a Harness of its own, because the address must be one where no service answers.
  Harness h([](core::Config& c) { c.APIURL = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api"; });
  auto r = Harness::json(h.post("/v1/acct/login", R"({"email":"a@b.c","password":"x"})"));
  EXPECT_EQ(r["ok"], false);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
  // port and the system's error text that follow vary from run to run.
  EXPECT_EQ(r["msg"].get<std::string>().rfind("无法连接账号服务: Post \"http://127.0.0.1:", 0), 0u) << r.dump();
}
