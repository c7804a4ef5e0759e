#include "lib/china/gunzip.h"

#include <zlib.h>

#include <algorithm>

#include "lib/base/memory.h"

namespace china {

std::string gunzip(std::span<const uint8_t> gz) {
  std::string out;
  // The trailer of the last member holds its size (modulo 4 GiB): a good first guess when the
  // stream is whole; a damaged one may claim anything, so the guess is kept within reason.
  size_t hint = 0;
  if (gz.size() >= 18)
    hint = gz[gz.size() - 4] | (gz[gz.size() - 3] << 8) | (gz[gz.size() - 2] << 16) |
           (static_cast<size_t>(gz[gz.size() - 1]) << 24);
  size_t size = std::clamp<size_t>(hint, 64 << 10, std::max<size_t>(64 << 10, gz.size() * 8));
  out.reserve(size);
  base::prefault(out.data(), size);
  out.resize(size);

  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  gz_header header{};
  inflateGetHeader(&zs, &header);
  bool firstMember = true;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    uInt before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      firstMember = false;
      if (inflateReset(&zs) != Z_OK) break;
      header = gz_header{};
      inflateGetHeader(&zs, &header);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // only the output was full
    // The input ended early (Z_BUF_ERROR) or is damaged.
    if (firstMember && header.done != 1) produced = 0;  // the header itself is unreadable
    break;
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

}  // namespace china
