// The texts the served page recognises in the service's replies, or translates, are the service's
// own: a rewording on either side fails here instead of silently breaking the page's sign-out
// handling or its English.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/account/session.h"
#include "core/control/gui.h"
#include "core/session/session_watch.h"

namespace {

// The text of the page's script constant `var NAME = '...';`, or "(NAME not found)".
std::string pageConstant(std::string_view page, const std::string& name) {
  std::string head = "var " + name + " = '";
  size_t at = page.find(head);
  if (at == std::string_view::npos) return "(" + name + " not found)";
  at += head.size();
  size_t end = page.find("';", at);
  if (end == std::string_view::npos) return "(" + name + " not found)";
  return std::string(page.substr(at, end - at));
}

TEST(PageTexts, SignOutIsRecognisedByTheServicesOwnTexts) {
  std::string_view page = core::indexPage();
  EXPECT_EQ(pageConstant(page, "NOT_SIGNED_IN"), core::kNotSignedIn);
  EXPECT_EQ(pageConstant(page, "SIGN_IN_EXPIRED"), core::kSignInExpired);
}

TEST(PageTexts, TheEnglishDictionaryHasTheSignOutTexts) {
  std::string_view page = core::indexPage();
  for (std::string text : {core::kNotSignedIn, core::kSignInExpired, core::kKickedMessage})
    EXPECT_NE(page.find("\"" + text + "\":\""), std::string_view::npos) << text;
}

}  // namespace
