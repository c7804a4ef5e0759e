// Heap allocations made by the calling thread: C++ operator new (replaced in this binary) and
// OpenSSL's own allocations (through CRYPTO_set_mem_functions).
#pragma once

#include <cstdint>

namespace allocCount {

// Routes OpenSSL's allocations through the counter; call first thing in main().
void hookOpenSSL();
uint64_t newCalls();      // operator new calls of this thread so far
uint64_t opensslCalls();  // OpenSSL malloc/realloc calls of this thread so far

}  // namespace allocCount
