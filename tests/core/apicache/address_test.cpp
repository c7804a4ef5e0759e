/*
 * Checks the address helpers as plain string functions, with no network or client process. Tables
 * and single calls pin down which addresses count as valid, how a base and its API address are
 * turned into each other, and when two spellings mean the same address.
 */
#include "core/apicache/address.h"

#include <gtest/gtest.h>

using namespace core;

TEST(Address, Validity) {
  struct Case {
    const char* url;
    // Outer spaces are accepted, but a trailing line break or an inner space makes the address
    // invalid.
    bool valid;
  } cases[] = {{"https://a.example/api", true}, {"  http://127.0.0.1:8080 ", true}, {"HTTPS://A.example", true},
               {"ftp://a.example", false},      {"https://", false},                {"a.example/api", false},
               {"https://a.example/\r\n", false}, {"https://a b/", false},          {"", false},
               {"https://[::1]:443/api", true}};
  for (const auto& c : cases) EXPECT_EQ(validURL(c.url), c.valid) << c.url;
}

TEST(Address, Forms) {
  EXPECT_EQ(urlSchemeHost(" https://a.example:8443/api/x?q "), "https://a.example:8443");
  EXPECT_EQ(urlSchemeHost("ftp://a.example"), "");
  EXPECT_EQ(apiConfigURL("https://a.example/api/"), "https://a.example/api/config");
  EXPECT_EQ(apiConfigURL("https://a.example"), "https://a.example/api/config");
  EXPECT_EQ(apiURLToBase(" https://a.example/api/ "), "https://a.example");
  // Only a final /api is cut off; another path such as /x stays.
  EXPECT_EQ(apiURLToBase("https://a.example/x"), "https://a.example/x");
  EXPECT_EQ(apiBaseToURL("https://a.example/"), "https://a.example/api");
  // An address that already ends in /api does not get a second one.
  EXPECT_EQ(apiBaseToURL("https://a.example/api"), "https://a.example/api");
  EXPECT_EQ(apiBaseToURL(""), "");
  EXPECT_EQ(shortHost("https://a.example:8443/api"), "(a.example:8443)");
  EXPECT_EQ(shortHost("nothing"), "");
}

TEST(Address, LocalAndEqual) {
  EXPECT_TRUE(isLocalURL("http://127.0.0.1:9000/api"));
  EXPECT_TRUE(isLocalURL("http://[::1]:9000"));
  EXPECT_TRUE(isLocalURL("http://localhost"));
  // Another loopback address is still not local here.
  EXPECT_FALSE(isLocalURL("http://127.0.0.2"));
  EXPECT_TRUE(equalURL("HTTPS://A.example/api/", "https://a.example/api"));
  EXPECT_TRUE(equalURL("https://user@a.example/api?x#y", "https://a.example/api"));
  EXPECT_FALSE(equalURL("https://a.example/api", "https://a.example"));
  // Empty never equals anything, not even empty.
  EXPECT_FALSE(equalURL("", ""));
}
