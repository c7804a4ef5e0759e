// A set of domain names for exact lookups: filled once while a rule list is read, then only
// read, from any number of threads.
//
// The names are not copied: they stay in the list text, which the owner keeps alive and
// unchanged for the life of the set. The table is open addressing with linear probing over
// 8-byte slots (text offset, length and a few bits of the hash), at most 70% full; a small blocked
// filter in front of it (8 bits per name) answers most misses from the L2 cache, so a lookup of a
// name that is not in the set rarely touches the table.
//
// Names are hashed label by label from the right (SuffixHash), so a caller walking a name from
// its end has the hash of every suffix on the way: one pass over the labels plus one filter test
// per label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace china {

class SuffixHash {
 public:
  // Adds the label to the left of the labels hashed so far.
  void prependLabel(std::string_view label) {
    value_ = (value_ ^ labelHash(label)) * 0x9e3779b97f4a7c15ull;
    value_ ^= value_ >> 31;
  }
  uint64_t value() const { return value_; }

  // The hash of a whole name.
  static uint64_t of(std::string_view name) {
    SuffixHash h;
    size_t end = name.size();
    for (;;) {
      size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
      size_t start = dot == std::string_view::npos ? 0 : dot + 1;
      h.prependLabel(name.substr(start, end - start));
      if (dot == std::string_view::npos) return h.value();
      end = dot;
    }
  }

 private:
  static uint64_t labelHash(std::string_view s) {
    uint64_t h = 0x243f6a8885a308d3ull ^ s.size();
    const char* p = s.data();
    size_t n = s.size();
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 29;
      p += 8;
      n -= 8;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
  }

  uint64_t value_ = 0xcbf29ce484222325ull;
};

class DomainSet {
 public:
  // The text every inserted name lies in; it must outlive the set and never change.
  void attach(std::string_view text) { text_ = text; }
  // Room for `names` entries, so that filling the set up to there allocates nothing more.
  void reserve(size_t names);
  // Adds a name, which must be a part of the attached text; false when it was there already or
  // cannot be stored (longer than 2 MiB).
  bool insert(std::string_view name);
  // Adds several names, fetching their slots ahead (for the bulk of a list).
  void insertAll(std::span<const std::string_view> names);

  bool contains(std::string_view name) const { return contains(name, SuffixHash::of(name)); }
  // `hash` must be SuffixHash::of(name).
  bool contains(std::string_view name, uint64_t hash) const {
    uint64_t mixed = mix(hash);
    if (count_ == 0 || !mayContain(mixed)) return false;
    return probe(name, mixed);
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Heap bytes held (table and filter; the names belong to the text).
  size_t memoryBytes() const { return slots_.capacity() * sizeof(uint64_t) + filter_.capacity() * sizeof(uint64_t); }

 private:
  static constexpr uint64_t kEmpty = ~0ull;
  static constexpr unsigned kLenBits = 21;
  static constexpr uint64_t kMaxLen = (1ull << kLenBits) - 1;

  // Spreads the hash over all bits (murmur3's finaliser): the low 32 bits pick the slot, the top
  // 11 bits are the slot's tag; the filter uses bits of one more multiplication.
  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }
  size_t home(uint64_t mixed) const {  // the slot a name starts probing at
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(mixed)) * slots_.size()) >> 32);
  }
  static uint64_t filterBits(uint64_t f) { return (1ull << ((f >> 20) & 63)) | (1ull << ((f >> 26) & 63)); }
  size_t filterWord(uint64_t f) const { return (f >> 32) & filterMask_; }
  static uint64_t filterHash(uint64_t mixed) { return mixed * 0x9e3779b97f4a7c15ull; }
  bool mayContain(uint64_t mixed) const {
    uint64_t f = filterHash(mixed);
    uint64_t bits = filterBits(f);
    return (filter_[filterWord(f)] & bits) == bits;
  }
  void addToFilter(uint64_t mixed) {
    uint64_t f = filterHash(mixed);
    filter_[filterWord(f)] |= filterBits(f);
  }

  bool probe(std::string_view name, uint64_t mixed) const;
  size_t findSlot(std::string_view name, uint64_t mixed, bool& found) const;
  bool insertHashed(std::string_view name, uint64_t mixed);
  void rehash(size_t names);
  std::string_view nameAt(uint64_t slot) const;

  std::string_view text_;
  std::vector<uint64_t> slots_;   // text offset (32 bits) | length (21 bits) | hash tag (11 bits)
  std::vector<uint64_t> filter_;  // two bits set per name, about 8 bits per name
  size_t filterMask_ = 0;
  size_t count_ = 0;
};

}  // namespace china
