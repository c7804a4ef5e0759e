// Feeds arbitrary bytes to the API cache reader as the decrypted JSON: the input is sealed with
// the cache's key first, so every input reaches the JSON decoding past authentication. The
// sealed file must read exactly as the same text written in plain JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/apicache/apicache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto sealed = core::encryptAPICache(json);
  if (!sealed) std::abort();
  auto fromSealed = core::decodeAPICache(
      std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  auto fromPlain = core::decodeAPICache(json);
  bool same = fromSealed.ok() == fromPlain.ok();
  if (same && fromSealed.ok()) {
    same = fromSealed->URL == fromPlain->URL && fromSealed->Token == fromPlain->Token &&
           fromSealed->Email == fromPlain->Email && fromSealed->SavedAt == fromPlain->SavedAt &&
           fromSealed->LearnedFrom == fromPlain->LearnedFrom;
  }
  if (!same) {
    std::fprintf(stderr, "sealed and plain readings differ\n");
    std::abort();
  }
  return 0;
}
