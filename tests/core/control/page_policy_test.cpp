// The page's Content-Security-Policy: the hashes of its own inline scripts and styles, found in
// the markup as a browser reads it, and the fixed directives around them.
#include "core/control/page_policy.h"

#include <gtest/gtest.h>

// The hashes below were computed outside the program (openssl dgst -sha256 -binary | base64).
TEST(PagePolicy, HashesTheInlineScriptsAndStylesAsTheBrowserReadsThem) {
  std::string page =
      "<!doctype html><script>a()</script>"
      "<!-- <script>b()</script> -->"                  // a comment: nothing in it runs
      "<SCRIPT type=\"module\">\r\nc()\r\n</SCRIPT >"  // any case; line breaks read as LF
      "<scripts>d()</scripts>"                         // another element that only starts alike
      "<style>p{}</style>"
      "<script>var s='<style>x</style>'</script>"  // markup inside a script is the script's text
      "<script>a()</script>";                      // the same text once more: one hash
  EXPECT_EQ(core::pageSecurityPolicy(page),
            "default-src 'self'; "
            "script-src 'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4=' "
            "'sha256-0thslfjVO7FKZJfmPwTR9Oi7EqLw5aMViINwfYnSWvg=' "
            "'sha256-/Uj0SRAaIl2sI/lJZ/rBApzcEOz7pu7LBepoRDtezBg='; "
            "style-src 'unsafe-inline'; "
            "style-src-elem 'sha256-gG2yISYereRMiG2lMXrbiUgi0Ubw9p7QCeWcroOvy9Y='; "
            "style-src-attr 'unsafe-inline'; img-src data: http: https:; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
}

TEST(PagePolicy, APageWithoutInlineCodeAllowsNone) {
  // (The page ends in a tag cut short: read up to there, nothing more.)
  std::string policy = core::pageSecurityPolicy("<p>text only, <b>no code</b></p><script src=\"x.js\"");
  EXPECT_NE(policy.find("; script-src 'none'; "), std::string::npos) << policy;
  EXPECT_NE(policy.find("; style-src-elem 'none'; "), std::string::npos) << policy;
}
