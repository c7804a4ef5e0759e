#include "lib/china/domain_set.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "lib/base/memory.h"

namespace china {
namespace {

inline uint64_t tagOf(uint64_t mixed) { return mixed >> 53; }  // the top 11 bits

// Table slots for this many names: 70% full at most, so probe runs stay short.
size_t slotsFor(size_t names) { return std::max<size_t>(16, names * 10 / 7 + 1); }
bool overFull(size_t names, size_t slots) { return names * 10 > slots * 7; }

}  // namespace

std::string_view DomainSet::nameAt(uint64_t slot) const {
  return text_.substr(static_cast<uint32_t>(slot), (slot >> 32) & kMaxLen);
}

size_t DomainSet::findSlot(std::string_view name, uint64_t mixed, bool& found) const {
  const uint64_t want = (tagOf(mixed) << (32 + kLenBits)) | (static_cast<uint64_t>(name.size()) << 32);
  constexpr uint64_t kTagAndLen = ~0ull << 32;
  const size_t slots = slots_.size();
  size_t i = home(mixed);
  for (;;) {
    uint64_t slot = slots_[i];
    if (slot == kEmpty) {
      found = false;
      return i;
    }
    if ((slot & kTagAndLen) == want &&
        std::memcmp(text_.data() + static_cast<uint32_t>(slot), name.data(), name.size()) == 0) {
      found = true;
      return i;
    }
    if (++i == slots) i = 0;
  }
}

bool DomainSet::probe(std::string_view name, uint64_t mixed) const {
  if (name.size() > kMaxLen) return false;
  bool found = false;
  findSlot(name, mixed, found);
  return found;
}

void DomainSet::reserve(size_t names) {
  if (slots_.empty() || overFull(names, slots_.size())) rehash(names);
}

void DomainSet::rehash(size_t names) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.reserve(slotsFor(names));
  base::prefault(slots_.data(), slotsFor(names) * sizeof(uint64_t));
  slots_.assign(slotsFor(names), kEmpty);
  filter_.assign(std::bit_ceil(std::max<size_t>(names / 8, 1)), 0);  // 8 bits per name, rounded up
  filterMask_ = filter_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == kEmpty) continue;
    std::string_view name = nameAt(slot);
    uint64_t mixed = mix(SuffixHash::of(name));
    bool found = false;
    slots_[findSlot(name, mixed, found)] = slot;
    addToFilter(mixed);
  }
}

bool DomainSet::insertHashed(std::string_view name, uint64_t mixed) {
  bool found = false;
  size_t i = findSlot(name, mixed, found);
  if (found) return false;
  uint64_t offset = static_cast<uint64_t>(name.data() - text_.data());
  slots_[i] = (tagOf(mixed) << (32 + kLenBits)) | (static_cast<uint64_t>(name.size()) << 32) | offset;
  addToFilter(mixed);
  ++count_;
  return true;
}

bool DomainSet::insert(std::string_view name) {
  // Offsets are 32 bits; a text this large is not a domain list.
  if (name.size() > kMaxLen || static_cast<size_t>(name.data() - text_.data()) >= std::numeric_limits<uint32_t>::max())
    return false;
  if (slots_.empty() || overFull(count_ + 1, slots_.size())) rehash((count_ + 1) * 2);
  return insertHashed(name, mix(SuffixHash::of(name)));
}

void DomainSet::insertAll(std::span<const std::string_view> names) {
  // Hash a batch and fetch its slots first: the table is far larger than the caches, and the
  // inserts then find their slots on the way instead of waiting for each one in turn.
  constexpr size_t kBatch = 32;
  uint64_t mixed[kBatch];
  for (size_t start = 0; start < names.size(); start += kBatch) {
    size_t n = std::min(kBatch, names.size() - start);
    if (slots_.empty() || overFull(count_ + n, slots_.size())) rehash((count_ + n) * 2);
    for (size_t k = 0; k < n; ++k) {
      mixed[k] = mix(SuffixHash::of(names[start + k]));
      __builtin_prefetch(&slots_[home(mixed[k])], 1);
    }
    for (size_t k = 0; k < n; ++k) {
      std::string_view name = names[start + k];
      if (name.size() > kMaxLen ||
          static_cast<size_t>(name.data() - text_.data()) >= std::numeric_limits<uint32_t>::max())
        continue;
      insertHashed(name, mixed[k]);
    }
  }
}

}  // namespace china
