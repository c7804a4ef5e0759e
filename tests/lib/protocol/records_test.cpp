/*
 * Checks the text forms of the protocol records: tokens and node descriptors as JSON, exit routes
 * as a prefixed base64 target, and host:port strings. Records are written out, compared with the
 * exact expected text and, for tokens and routes, read back and compared with the original. Member
 * order and left-out empty members are part of what is fixed here.
 */
#include "lib/protocol/records.h"

#include <gtest/gtest.h>

#include "lib/base/encoding.h"

using namespace protocol;

TEST(Records, TokenWritesSigAsNumbersAndOmitsEmptyComment) {
  Token t;
  t.UID = 7;
  t.Exp = 1700000000;
  t.Sig[0] = 255;
  std::string json = wire::marshal(t);
  EXPECT_EQ(json.rfind(R"({"uid":7,"exp":1700000000,"sig":[255,0,0,)", 0), 0u) << json;
  Token back;
  // unmarshal returns an error, so false means success.
  ASSERT_FALSE(wire::unmarshal(json, back));
  EXPECT_EQ(back, t);
  t.Comment = "c";
  // A comment that is set belongs between exp and sig, not at the end.
  EXPECT_NE(wire::marshal(t).find(R"("exp":1700000000,"comment":"c","sig")"), std::string::npos);
}

TEST(Records, ExitTargetIsUnpaddedUrlSafeAndParsesBack) {
  // Several host lengths so that every base64 remainder (and the characters '-' and '_') occurs.
  for (std::string host : {"e", "ex", "exi", "exit.example.com?>>>", "~~~~~~~~"}) {
    ExitRoute r;
    r.Hostname = host;
    r.Token.UID = 42;
    r.Token.Exp = 99;
    r.Token.Sig.fill(0xfb);
    std::string target = r.EncodeTarget();
    ASSERT_EQ(target.rfind("talvex-exit:", 0), 0u);
    // 12 is the length of "talvex-exit:".
    std::string body = target.substr(12);
    EXPECT_EQ(body.find_first_of("=+/"), std::string::npos) << body;
    auto raw = base::base64Decode(body, base::B64::UrlRaw);
    ASSERT_TRUE(raw);
    std::string json(raw->begin(), raw->end());
    EXPECT_EQ(json.rfind(R"({"host":)", 0), 0u) << json;
    EXPECT_EQ(json.find("comment"), std::string::npos);
    ExitRoute back;
    ASSERT_TRUE(back.ParseTarget(target));
    EXPECT_EQ(back.Hostname, host);
    EXPECT_EQ(back.Token, r.Token);
  }
  ExitRoute r;
  EXPECT_FALSE(r.ParseTarget("talvex-exit:!!"));
  // The body is valid, so the wrong prefix alone must cause the refusal.
  EXPECT_FALSE(r.ParseTarget("other:" + ExitRoute{"h", {}}.EncodeTarget().substr(12)));
}

TEST(Records, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {{"example:80", true, "example", "80"}, {"[::1]:53", true, "[::1]", "53"},
               {"a:b:c", true, "a:b", "c"},            {"noport", false, "", ""},
               {":80", false, "", ""},                 {"host:", false, "", ""}};
  // The split is at the last colon, so "a:b:c" gives "a:b" and "c", and brackets stay on the host.
  // An empty side fails, and then both parts come back empty.
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.ok, c.ok) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(Records, NodeOmitsEmptyMembersAndReadsExtraByType) {
  NodeDescriptor n;
  n.ID = "n1";
  n.Port = 443;
  std::string json = wire::marshal(n);
  EXPECT_EQ(json.find("extra"), std::string::npos);
  EXPECT_EQ(json.find("uuid"), std::string::npos);
  // Empty name and false tls are still written; only members such as uuid and extra are left out.
  EXPECT_EQ(json.rfind(R"({"id":"n1","name":"","protocol":"","address":"","port":443,"country":"","network":"","type":"","tls":false,"sig":[0,)", 0), 0u) << json;

  ASSERT_FALSE(wire::unmarshal(R"({"extra":{"alterID":64,"security":"aes-128-gcm","alterid":"x"}})", n));
  EXPECT_EQ(n.extraNumber("alterID"), 64.0);
  // Names are case-sensitive: "alterid" is a different member from "alterID".
  EXPECT_FALSE(n.extraNumber("alterid"));  // a text where a number belongs counts as absent
  EXPECT_EQ(n.extraText("security"), "aes-128-gcm");
  // Extra members come out sorted by byte value, not in input order: 'I' sorts before 'i', so
  // "alterID" precedes "alterid". The number is written as 64, without a fraction.
  EXPECT_NE(wire::marshal(n).find(R"("extra":{"alterID":64,"alterid":"x","security":"aes-128-gcm"})"), std::string::npos);
}
