// The memory hints on macOS: none is given yet, so both do nothing (the system has no
// MADV_POPULATE_WRITE; malloc_zone_pressure_relief would be the counterpart of malloc_trim).
#include "lib/base/memory.h"

namespace base {

void prefault(void*, std::size_t) {}

void releaseFreeMemory() {}

}  // namespace base
