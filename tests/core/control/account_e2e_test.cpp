// The sign-in across restarts of the client binary: kept in the API cache (sealed, never in the
// clear) and gone after a sign-out.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/core/control/e2e.h"
#include "tests/support/account_standin.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A client started with the API cache an earlier run left behind.
testsupport::ClientOptions withCache(const std::string& cache) {
  testsupport::ClientOptions o;
  o.files = {{"cache.bin", cache}};
  return o;
}

}  // namespace

TEST(AccountE2E, SessionSurvivesARestartAndSignOutEndsIt) {
  testsupport::AccountStandin svc;
  svc.addUser("ann@example.com", "secret-1");

  std::string cache;
  {
    testsupport::ClientOptions o;
    o.extraConfig = R"("api_url":")" + svc.apiURL() + "\"";
    testsupport::ClientProcess c(o);
    auto login = e2e::json(c.post("/v1/acct/login", R"({"email":"ann@example.com","password":"secret-1"})"));
    ASSERT_EQ(login["ok"], true) << login.dump();
    cache = readFile(c.configDir() + "/cache.bin");
  }
  std::string token = svc.tokenOf("ann@example.com");
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(cache.empty());
  EXPECT_EQ(cache.find(token), std::string::npos) << "the token is stored in the clear";
  EXPECT_EQ(cache.find("ann@example.com"), std::string::npos) << "the e-mail is stored in the clear";

  std::string afterSignOut;
  {
    testsupport::ClientProcess c(withCache(cache));  // no "api_url": the cache knows the service
    auto me = e2e::json(c.get("/v1/acct/me"));
    ASSERT_EQ(me["ok"], true) << me.dump() << c.proc().output();
    EXPECT_EQ(me["data"]["user"]["email"], "ann@example.com");
    EXPECT_EQ(svc.lastCall("user/info")->token, token);
    EXPECT_EQ(e2e::json(c.post("/v1/acct/logout"))["ok"], true);
    afterSignOut = readFile(c.configDir() + "/cache.bin");
  }

  testsupport::ClientProcess c(withCache(afterSignOut));
  int infoCalls = svc.calls("user/info");
  auto me = e2e::json(c.get("/v1/acct/me"));
  EXPECT_EQ(me["ok"], false) << me.dump();
  EXPECT_EQ(me["msg"], "未登录");
  EXPECT_EQ(svc.calls("user/info"), infoCalls) << "asked the service without a sign-in";
}
