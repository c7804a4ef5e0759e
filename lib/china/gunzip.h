// gzip decompression of a whole text held in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace china {

// The text of a gzip stream (one member or several back to back). A stream whose first header
// cannot be read yields an empty text; damage or an end later in the stream keeps what was
// decompressed before it.
std::string gunzip(std::span<const uint8_t> gz);

}  // namespace china
