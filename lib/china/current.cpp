// The rule set in use and the lookups that read it.
//
// Installing stores the new set in `current` and then bumps `generation`. Each thread keeps the
// set it used last together with the generation it saw; a lookup costs one atomic load of the
// generation and touches the shared reference (and its count) only after an install. A set that
// was replaced is freed once no thread holds it any more.
#include <atomic>

#include "lib/china/rule_set.h"

namespace china {
namespace {

std::atomic<std::shared_ptr<const ruleSet>> current;
std::atomic<uint64_t> generation{0};

struct ThreadView {
  uint64_t generation = ~0ull;
  std::shared_ptr<const ruleSet> set;
};

const ruleSet& inUse() {
  thread_local ThreadView view;
  uint64_t g = generation.load(std::memory_order_acquire);
  if (view.generation != g) {
    auto set = current.load(std::memory_order_acquire);
    view.set = set ? std::move(set) : getBuiltin();
    view.generation = g;
  }
  return *view.set;
}

}  // namespace

void installRuleSet(std::shared_ptr<const ruleSet> set) {
  if (!set) return;  // the reference never goes back to empty
  current.store(std::move(set), std::memory_order_release);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const ruleSet> currentRuleSet() {
  auto set = current.load(std::memory_order_acquire);
  return set ? set : getBuiltin();
}

Info CurrentInfo() { return currentRuleSet()->info; }

std::optional<Info> CurrentInfoIfReady() {
  if (auto set = current.load(std::memory_order_acquire)) return set->info;
  if (builtinBuilt()) return getBuiltin()->info;
  return std::nullopt;
}

bool IsChineseDomain(std::string_view name) { return inUse().matchDomain(name); }

bool IsChineseIP(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, ip.data())) {
    v4 = ip.data() + 12;
  } else {
    return false;
  }
  uint32_t addr = (uint32_t{v4[0]} << 24) | (uint32_t{v4[1]} << 16) | (uint32_t{v4[2]} << 8) | v4[3];
  return inUse().matchIPv4(addr);
}

}  // namespace china
