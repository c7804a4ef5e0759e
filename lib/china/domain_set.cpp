#include "lib/china/domain_set.h"

#include <bit>
#include <cstring>
#include <limits>

namespace china {
namespace {

// Spreads the FNV value over all bits (murmur3's finaliser) before it picks a slot and a tag.
inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

inline uint64_t tagOf(uint64_t mixed) { return mixed >> 53; }  // the top 11 bits

// The table is kept at most half full, so probe runs stay short.
size_t capacityFor(size_t names) {
  size_t want = names * 2;
  return want < 16 ? 16 : std::bit_ceil(want);
}

}  // namespace

std::string_view DomainSet::nameAt(uint64_t slot) const {
  uint32_t offset = static_cast<uint32_t>(slot);
  size_t len = (slot >> 32) & kMaxLen;
  return std::string_view(arena_.data() + offset, len);
}

size_t DomainSet::findSlot(std::string_view name, uint64_t hash, bool& found) const {
  uint64_t mixed = mix(hash);
  uint64_t want = (tagOf(mixed) << (32 + kLenBits)) | (static_cast<uint64_t>(name.size()) << 32);
  constexpr uint64_t kTagAndLen = ~0ull << 32;
  size_t i = mixed & mask_;
  for (;;) {
    uint64_t slot = slots_[i];
    if (slot == kEmpty) {
      found = false;
      return i;
    }
    if ((slot & kTagAndLen) == want && std::memcmp(arena_.data() + static_cast<uint32_t>(slot), name.data(),
                                                   name.size()) == 0) {
      found = true;
      return i;
    }
    i = (i + 1) & mask_;
  }
}

bool DomainSet::contains(std::string_view name, uint64_t hash) const {
  if (count_ == 0 || name.size() > kMaxLen) return false;
  bool found = false;
  findSlot(name, hash, found);
  return found;
}

void DomainSet::reserve(size_t names, size_t bytes) {
  arena_.reserve(bytes);
  if (capacityFor(names) > slots_.size()) rehash(capacityFor(names));
}

void DomainSet::rehash(size_t capacity) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  for (uint64_t slot : old) {
    if (slot == kEmpty) continue;
    bool found = false;
    slots_[findSlot(nameAt(slot), SuffixHash::of(nameAt(slot)), found)] = slot;
  }
}

bool DomainSet::insert(std::string_view name) {
  if (name.size() > kMaxLen) return false;
  // Offsets are 32 bits; a list this large is not a domain list.
  if (arena_.size() + name.size() >= std::numeric_limits<uint32_t>::max()) return false;
  if ((count_ + 1) * 2 > slots_.size()) rehash(capacityFor(count_ + 1));
  uint64_t hash = SuffixHash::of(name);
  bool found = false;
  size_t i = findSlot(name, hash, found);
  if (found) return false;
  uint64_t offset = arena_.size();
  arena_.append(name);
  slots_[i] = (tagOf(mix(hash)) << (32 + kLenBits)) | (static_cast<uint64_t>(name.size()) << 32) | offset;
  ++count_;
  return true;
}

}  // namespace china
