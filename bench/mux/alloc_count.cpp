/*
 * Replaces global operator new to count its calls in a relaxed atomic, read by allocationCount();
 * malloc and free do the work.
 */
#include "bench/mux/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocs{0};
}

uint64_t allocationCount() { return gAllocs.load(std::memory_order_relaxed); }

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // Zero bytes become one, as malloc(0) may return null.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
