// Memory the kernel hands out page by page. The two hints are the system's own calls, one file
// per system (lib/base/linux, lib/base/darwin).
#pragma once

#include <cstddef>

namespace base {

// Asks the kernel to back [p, p+n) with memory now, in one call, instead of one page fault per
// page on first touch; a large buffer that is about to be filled anyway gets there sooner.
// Only whole pages inside the range are touched. A hint: where the system cannot do it, nothing
// happens.
void prefault(void* p, std::size_t n);

// Gives the memory the allocator holds unused back to the system, in every thread's arena.
// Worth its cost (about a millisecond) after a large, short-lived piece of work, such as a
// big reply from outside read and answered; freed memory otherwise stays with the process.
void releaseFreeMemory();

// Replies and bodies at least this large are worth a releaseFreeMemory() once they are gone.
inline constexpr std::size_t kReleaseAfterBytes = 256 * 1024;

}  // namespace base
