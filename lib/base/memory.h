// Memory the kernel hands out page by page.
#pragma once

#include <cstddef>

namespace base {

// Asks the kernel to back [p, p+n) with memory now, in one call, instead of one page fault per
// page on first touch; a large buffer that is about to be filled anyway gets there sooner.
// Only whole pages inside the range are touched. A hint: where the system cannot do it, nothing
// happens.
void prefault(void* p, std::size_t n);

}  // namespace base
