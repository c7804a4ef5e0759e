// Kept in its own file: the replaced operators must not be inlined next to their callers.
#include "bench/vmess/alloc_count.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <new>

namespace {
// Per-thread, so increments need no atomics and work on other threads never shows up in a reading.
thread_local uint64_t tlNew = 0;
thread_local uint64_t tlSsl = 0;

void* sslMalloc(size_t n, const char*, int) {
  ++tlSsl;
  return std::malloc(n);
}
void* sslRealloc(void* p, size_t n, const char*, int) {
  // Counts one per call, even if the block grows in place.
  ++tlSsl;
  return std::realloc(p, n);
}
void sslFree(void* p, const char*, int) { std::free(p); }

void* allocate(std::size_t n) {
  ++tlNew;
  // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for 1
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace allocCount {
// OpenSSL refuses new functions once it has allocated anything; after a late call tlSsl stays 0.
void hookOpenSSL() { CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree); }
uint64_t newCalls() { return tlNew; }
uint64_t opensslCalls() { return tlSsl; }
}  // namespace allocCount
