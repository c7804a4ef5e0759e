// A set of domain names for exact lookups: filled once while a rule list is read, then only
// read, from any number of threads. The names are stored back to back in one arena; the table is
// open addressing with linear probing over 8-byte slots holding the arena offset, the length and
// a few bits of the hash, so most foreign slots are passed over without touching the arena.
//
// The hash runs from a name's last byte to its first. A caller walking a name backwards (see
// SuffixHash) therefore has the hash of every suffix on the way, which turns the suffix walk of a
// domain lookup into one pass over the name plus one probe per label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace china {

// The running backward hash (64-bit FNV-1a fed with the bytes last to first).
struct SuffixHash {
  static constexpr uint64_t kSeed = 0xcbf29ce484222325ull;
  static constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t value = kSeed;
  void prepend(char c) { value = (value ^ static_cast<uint8_t>(c)) * kPrime; }
  static uint64_t of(std::string_view s) {
    SuffixHash h;
    for (size_t i = s.size(); i-- > 0;) h.prepend(s[i]);
    return h.value;
  }
};

class DomainSet {
 public:
  // Room for `names` entries whose texts take about `bytes` bytes, so that filling the set up to
  // there allocates nothing more.
  void reserve(size_t names, size_t bytes);
  // Adds a name; false when it was there already or is too long to be stored (over 1 MiB).
  bool insert(std::string_view name);
  bool contains(std::string_view name) const { return contains(name, SuffixHash::of(name)); }
  // `hash` must be SuffixHash::of(name).
  bool contains(std::string_view name, uint64_t hash) const;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Heap bytes held (arena and table).
  size_t memoryBytes() const { return arena_.capacity() + slots_.capacity() * sizeof(uint64_t); }

 private:
  static constexpr uint64_t kEmpty = ~0ull;
  static constexpr unsigned kLenBits = 21;
  static constexpr uint64_t kMaxLen = (1ull << kLenBits) - 1;

  size_t findSlot(std::string_view name, uint64_t hash, bool& found) const;
  void rehash(size_t capacity);
  std::string_view nameAt(uint64_t slot) const;

  std::string arena_;
  std::vector<uint64_t> slots_;  // offset (32 bits) | length (21 bits) | hash tag (11 bits)
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace china
