// The start-up search for the account service through the client binary: the signed-function
// route (its signature checked by botocore in the stand-in) names the account service, which is
// learned and shown in the status.
#include <gtest/gtest.h>

#include <thread>

#include "core/discovery/lambda.h"
#include "tests/core/control/e2e.h"
#include "tests/support/account_standin.h"
#include "tests/support/discovery_peer.h"

TEST(ApiRaceE2E, StartUpLearnsTheAddressTheSignedFunctionNames) {
  testsupport::AccountStandin svc;
  auto key = core::awsKey();
  ASSERT_TRUE(key);
  std::string answer = R"({"code":200,"msg":"ok","data":{"api":")" + svc.apiURL() + R"("}})";
  testsupport::DiscoveryPeer lambda({"lambda", answer, "", {{"LAMBDA_KEY_ID", key->keyID}, {"LAMBDA_SECRET", key->secret}}});

  testsupport::ClientOptions o;
  o.extraConfig = R"("api_url":"http://127.0.0.1:1/api")";
  o.env = {{"DORVINET_API_RACER", "lambda"}, {"DORVINET_LAMBDA_ENDPOINT", lambda.url()}};
  o.unsetEnv = {"DORVINET_API_NO_CACHE"};
  testsupport::ClientProcess c(o);

  std::string line = "local-api(" + svc.url().substr(7) + ") ← 学自 lambda";
  wire::Json st;
  for (int i = 0; i < 100; ++i) {
    st = e2e::json(c.get("/v1/status"));
    if (st["api_route"] == line) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(st["api_route"], line) << st.dump() << "\n" << c.proc().output() << "\n" << lambda.output();
  EXPECT_EQ(st["api_url"], svc.apiURL());
  // The key and the signature never reach the log.
  std::string out = c.proc().output();
  EXPECT_EQ(out.find(key->secret), std::string::npos);
  EXPECT_EQ(out.find(key->keyID), std::string::npos);
  EXPECT_EQ(out.find("Signature="), std::string::npos);
}
