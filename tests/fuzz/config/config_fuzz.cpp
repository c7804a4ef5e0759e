// Feeds arbitrary bytes to the configuration reader (what start-up makes of the file), then
// checks that the file it would write back reads as the same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = core::decodeConfig(bytes);
  if (!decoded) return 0;
  std::string written = core::encodeConfig(decoded->cfg);
  auto again = core::decodeConfig(written);
  if (!again) {
    std::fprintf(stderr, "the written file does not read back: %s\n%s\n", again.error().message().c_str(),
                 written.c_str());
    std::abort();
  }
  if (again->legacyAPI || core::encodeConfig(again->cfg) != written) {
    std::fprintf(stderr, "the written file reads back differently:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
