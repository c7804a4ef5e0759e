// The devstack's console against the account service's stand-in: each command's answer and
// what it changes.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/httpc/client.h"
#include "tools/devstack/console.h"

namespace {

// Signs in as `email` and orders plan 1 with USDT through the stand-in's own API; the order number.
std::string placeOrder(testsupport::AccountStandin& svc, const std::string& email, const std::string& password) {
  httpc::Client http;
  auto call = [&](const std::string& path, const std::string& body, const std::string& token) {
    httpc::Request req;
    req.method = "POST";
    req.url = svc.apiURL() + "/" + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    // The login call passes an empty token and so goes out without this header; the order call
    // carries the token that login returned.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = http.perform(req);
    return res ? wire::Json::parse(res->body) : wire::Json();
  };
  auto login = call("login", wire::dump(wire::Json{{"email", email}, {"password", password}}), "");
  auto order = call("user/create_order", R"({"combo_id":1,"method":"usdt"})", login["data"].value("token", ""));
  return order["data"].value("order_no", "");
}

}  // namespace

TEST(DevstackConsole, CommandsAnswerAndAct) {
  testsupport::AccountStandin svc;
  svc.addUser("ann@example.com", "secret-ann");
  std::ostringstream out;
  devstack::Console console(svc, out);
  auto run = [&](const std::string& line) {
    // The stream is shared by all commands, so it is emptied first and the returned text holds
    // this command's answer alone.
    out.str("");
    EXPECT_EQ(console.execute(line), devstack::Console::Outcome::Continue) << line;
    return out.str();
  };

  EXPECT_EQ(run("orders"), "no orders yet\n");
  // Both answers for an empty shop have to be checked before the order below is placed.
  EXPECT_EQ(run("pay"), "no pending orders\n");
  std::string no = placeOrder(svc, "ann@example.com", "secret-ann");
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(run("orders"), no + "  ann@example.com  月度会员  30.00  usdt  pending\n");
  EXPECT_EQ(run("pay DV0"), "no pending order DV0\n");
  EXPECT_EQ(run("pay " + no), "paid " + no + " (ann@example.com, 月度会员)\n");
  EXPECT_EQ(svc.order(no)->status, "paid");
  EXPECT_EQ(svc.user("ann@example.com")->isVIP, 1);
  // Paying twice changes nothing: the order is still listed but payOrder refuses it, so the answer
  // is the one an unknown number gets.
  EXPECT_EQ(run("pay " + no), "no pending order " + no + "\n");

  int64_t id = svc.addTicket("ann@example.com", "slow at night", "the videos stall after nine");
  EXPECT_EQ(run("tickets"), std::to_string(id) + "  ann@example.com  open  slow at night\n");
  struct Case {
    std::string line, answer;
  };
  // Only the first row changes a ticket. "reply 1" has an ID but no text, and "reply x text" has
  // no number to read, so both end in the usage line.
  for (const auto& tc : std::vector<Case>{
           {"reply " + std::to_string(id) + " we added servers", "answered ticket " + std::to_string(id) + "\n"},
           {"reply 99 hello", "no ticket 99\n"},
           {"reply 1", "usage: reply ID TEXT\n"},
           {"reply x text", "usage: reply ID TEXT\n"},
           {"", ""},
           {"fly", "unknown command \"fly\"; type help\n"}})
    EXPECT_EQ(run(tc.line), tc.answer) << tc.line;
  // Checked after all the rows, so this also shows that the failed replies left the ticket alone.
  // Status 1 is what "tickets" prints as "answered".
  EXPECT_EQ(svc.tickets().front().reply, "we added servers");
  EXPECT_EQ(svc.tickets().front().status, 1);

  // Without this the flag could be 0 already and the check after "newday" would prove nothing.
  svc.updateUser("ann@example.com", [](testsupport::StandinUser& u) { u.checkedToday = 1; });
  EXPECT_EQ(run("newday"), "a new day: every account may check in again\n");
  EXPECT_EQ(svc.user("ann@example.com")->checkedToday, 0);
  EXPECT_NE(run("help").find("pay [ORDER_NO]"), std::string::npos);
  // Calls the console directly because `run` expects Continue from every line.
  EXPECT_EQ(console.execute("quit"), devstack::Console::Outcome::Quit);
}
