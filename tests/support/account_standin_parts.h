// Small pieces the account stand-in's files share (not for its users).
#pragma once

#include <cstdio>
#include <string>

#include "lib/base/json.h"
#include "tests/support/account_standin.h"

namespace testsupport::standin {

// The text under `key` of a request body; empty when the body is no object or the value no text.
inline std::string text(const wire::Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A refusal that names the form field it concerns.
inline HttpReply fieldFailure(int code, const std::string& msg, const std::string& field) {
  return AccountStandin::envelope(code, msg, wire::Json{{"field", field}});
}

// An amount as the service writes it: two decimals.
inline std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace testsupport::standin
