#include "core/tundns/truncated.h"

#include <optional>

namespace core {

namespace {

// Where the question section of `m` ends (it starts after the header): each question is a name
// (labels, or labels ending in a compression pointer) and 4 bytes of type and class. None when
// the section runs past the message or holds a label of a kind DNS does not define.
std::optional<size_t> questionsEnd(const DnsMessage& m, size_t count) {
  size_t at = kDNSHeaderSize;
  for (size_t q = 0; q < count; ++q) {
    for (;;) {
      if (at >= m.size()) return std::nullopt;
      uint8_t len = m[at];
      if (len == 0) {
        at += 1;
        break;
      }
      if ((len & 0xc0) == 0xc0) {
        at += 2;
        break;
      }
      if (len & 0xc0) return std::nullopt;
      at += 1 + len;
    }
    at += 4;
    if (at > m.size()) return std::nullopt;
  }
  return at;
}

}  // namespace

DnsMessage dnsTruncated(const DnsMessage& query, const DnsMessage& answer) {
  DnsMessage out(answer.begin(), answer.begin() + kDNSHeaderSize);
  out[2] |= 0x02;  // TC
  for (size_t i = 6; i < kDNSHeaderSize; ++i) out[i] = 0;
  size_t count = static_cast<size_t>(query[4]) << 8 | query[5];
  auto end = questionsEnd(query, count);
  if (!end) {
    out[4] = out[5] = 0;
    return out;
  }
  out[4] = query[4];
  out[5] = query[5];
  out.insert(out.end(), query.begin() + kDNSHeaderSize, query.begin() + static_cast<long>(*end));
  return out;
}

}  // namespace core
