// Feeds arbitrary bytes to the node list's reading and mapping as the "data" of a successful
// "node" answer, the way the client reads it: parsed with the JSON layer's limits, then read
// into countries and nodes. Whatever comes, the result keeps to the node, country and flag
// limits and encodes as JSON again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/account/nodes.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = wire::parse(text);
  if (!parsed) return 0;
  auto list = core::readAcctNodes(std::move(*parsed), "fuzz-token");
  if (!list.countries.is_array()) fail("countries that are no list");
  if (list.countries.size() > core::kMaxAcctCountries) fail("countries past the limit");
  if (list.nodes.size() > core::kMaxAcctNodes) fail("nodes past the limit");
  size_t flagBytes = 0;
  for (const auto& n : list.nodes) {
    if (n.ID.rfind("api-", 0) != 0) fail("a node without its api- identifier");
    auto flag = n.extraText("flag_svg");
    if (!flag) fail("a node without its flag member");
    if (flag->size() > core::kMaxFlagBytes) fail("a flag past the limit");
    flagBytes += flag->size();
  }
  if (flagBytes > core::kMaxNodeFlagBytes) fail("flags past the limit in all");
  for (const auto& c : list.countries) {
    if (!c.is_object()) continue;
    auto flag = c.find("flag_svg");
    if (flag != c.end() && flag->is_string() && flag->get_ref<const std::string&>().size() > core::kMaxFlagBytes)
      fail("a country's flag past the limit");
  }
  (void)wire::dump(wire::encodeValue(list.nodes));
  (void)wire::dump(list.countries);
  return 0;
}
