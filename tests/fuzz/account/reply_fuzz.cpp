// Feeds arbitrary bytes to the account client's reply reader as the body of a reply (the first
// byte picks the status: a success, an error page, a redirect). Whatever the body, the outcome
// is an envelope or a bad backend response; an envelope's data is JSON within the limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/account/client.h"

namespace {

// The deepest nesting and the longest list inside `v`, walked with a stack of its own.
void measure(const wire::Json& v, size_t& depth, size_t& longest) {
  std::vector<std::pair<const wire::Json*, size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_array() && !j->is_object()) continue;
    depth = std::max(depth, d);
    if (j->is_array()) longest = std::max(longest, j->size());
    for (const auto& e : *j) todo.emplace_back(&e, d + 1);
  }
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kStatuses[] = {200, 500, 502, 301, 302, 307, 308, 404};
  if (size == 0) return 0;
  int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reply = core::readAcctReply(status, body, "http://127.0.0.1:9976/v1/quit");
  const core::AcctResult& r = reply.result;
  if (r.badReply != static_cast<bool>(r.err)) fail("a reply error that is not a bad backend response");
  if (r.err) {
    if (r.err.message().rfind("bad backend response: \"", 0) != 0) fail("error text without its prefix");
    if (r.code != 0 || !r.msg.empty() || !r.data.empty()) fail("a bad reply that left an outcome");
    return 0;
  }
  if (status >= 300 && status < 400) fail("a redirect read as an envelope");
  if (r.data.empty()) return 0;
  auto parsed = wire::parse(r.data.text);
  if (!parsed) fail("data that does not parse again");
  size_t depth = 0, longest = 0;
  measure(*parsed, depth, longest);
  if (depth > wire::kMaxDepth) fail("data nested past the limit");
  if (longest > core::kMaxAcctListEntries) fail("a list past the limit");
  (void)core::splitField(r.data);
  return 0;
}
