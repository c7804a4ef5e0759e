// Feeds arbitrary bytes to the API cache reader as the contents of cache.bin: opening with the
// cache's key, the plain-JSON fallback, decoding, checking and cleaning the address.
#include <cstdint>
#include <string_view>

#include "core/apicache/apicache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)core::decodeAPICache(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
