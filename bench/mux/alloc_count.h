// Counts calls of the global operator new in this program.
#pragma once

#include <cstdint>

uint64_t allocationCount();
