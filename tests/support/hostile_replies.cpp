/*
 * Builds oversized or odd replies as plain text, so their depth and length follow directly from
 * the arguments, and leaves delays and status codes for the server to carry out.
 */
#include "tests/support/hostile_replies.h"

namespace testsupport {

// Depth 2 gives "data":[[]]. The depth must be at least 1, as 0 would leave "data" without a
// value.
HttpReply nestedDataReply(size_t depth) {
  std::string body = R"({"code":200,"msg":"ok","data":)";
  body.append(depth, '[');
  body.append(depth, ']');
  body += '}';
  return jsonReply(body);
}

HttpReply manyNodesReply(size_t nodes, size_t flagBytes) {
  std::string body = R"({"code":200,"msg":"ok","data":[{"id":1,"name":"X","code":"XX","flag_svg":")";
  body.append(flagBytes, 'f');
  body += R"(","nodes":[)";
  // Each further node takes 9 bytes, a comma and {"id":1}, and the closing "]}]}" fits in the
  // spare 8.
  body.reserve(body.size() + nodes * 9 + 8);
  for (size_t i = 0; i < nodes; ++i) body += i ? R"(,{"id":1})" : R"({"id":1})";
  body += "]}]}";
  return jsonReply(body);
}

HttpReply longListReply(size_t entries) {
  std::string body = R"({"code":200,"msg":"ok","data":[)";
  for (size_t i = 0; i < entries; ++i) body += i ? ",{}" : "{}";
  body += "]}";
  return jsonReply(body);
}

HttpReply silentReply() {
  HttpReply r = jsonReply(R"({"code":200,"msg":"ok"})");
  r.delay = std::chrono::hours(1);
  return r;
}

HttpReply redirectReply(const std::string& location, int status) {
  HttpReply r = jsonReply(R"({"code":200,"msg":"ok","data":{}})", status);
  r.headers.emplace_back("Location", location);
  return r;
}

}  // namespace testsupport
