// One parsed rule set and the readers of the two list formats. A rule set is built by parse()
// and never changed once it has been handed to lookups.
//
// Domain list, one rule per line: "full:NAME" (exactly that name), "regexp:EXPR" (RE2 syntax,
// matched anywhere in the name), "keyword:TEXT" (a substring), "domain:NAME" or a bare NAME (the
// name and every name below it; a bare line is cut at the first blank or "@", which drops an
// attribute tail such as " @ads"). Lines are lower-cased first, the expressions included.
// IP list: one IPv4 CIDR block per line; anything else is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "lib/china/domain_set.h"
#include "lib/china/rules.h"

namespace china {

// One IPv4 range, both ends included, as numbers (first octet most significant).
struct ipRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  friend bool operator==(const ipRange&, const ipRange&) = default;
};

class ruleSet {
 public:
  ruleSet() = default;
  ruleSet(const ruleSet&) = delete;  // the sets point into names_
  ruleSet& operator=(const ruleSet&) = delete;

  DomainSet suffix;                          // the name and every name below it
  DomainSet full;                            // exactly this name
  std::vector<std::string> keywords;         // substrings, in file order
  std::vector<std::unique_ptr<RE2>> regexps;  // expressions, in file order
  std::vector<ipRange> ranges;               // sorted by lo; overlaps and duplicates kept
  Info info;                                 // counts; Source and UpdatedAt set by the installer

  bool matchDomain(std::string_view name) const;
  bool matchIPv4(uint32_t addr) const;
  // Heap bytes held by the indexes (an estimate for the expressions).
  size_t memoryBytes() const;

  // Takes the domain list text, lower-cased, as the store of the names; the lines handed to
  // addDomainLine must lie in it.
  std::string_view adoptDomainText(std::string text);
  // Readers of one list line each (already trimmed, not empty, not a comment).
  void addDomainLine(std::string_view line);
  void addIPLine(std::string_view line);
  // Ends building: sorts the ranges, builds the search arrays and the expression set, counts.
  void finish();

 private:
  bool matchPatterns(std::string_view name) const;

  std::string names_;                     // the lower-cased domain list: the names of both sets
  std::vector<std::string_view> pending_;  // suffix rules read but not yet in `suffix`
  // All expressions as one automaton: the answer is one boolean, so they need not be tried one
  // by one. Empty when it could not be built; the expressions are then tried in order.
  std::unique_ptr<RE2::Set> regexpSet_;
  // Search arrays over `ranges`: their starts, and for each position the highest end among the
  // ranges up to it, so that one binary search answers whether any range holds an address.
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> reach_;
};

// The longest line the list readers accept; a longer line ends the reading of that text.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Calls `fn` with every rule line of `text`: split at line feeds (a carriage return before one is
// dropped, the last line needs none), white space trimmed, empty lines and "#" comments skipped.
// A line longer than kMaxLineBytes ends the reading; the lines before it stand.
template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > kMaxLineBytes) return;
    pos = end + 1;
    size_t b = 0, e = line.size();
    while (b < e && isSpace(line[b])) ++b;
    while (e > b && isSpace(line[e - 1])) --e;
    if (b == e || line[b] == '#') continue;
    fn(line.substr(b, e - b));
  }
}

// A new rule set from the two list texts, its counts filled in, Source and UpdatedAt left empty.
// The domain text is kept (lower-cased) as the store of the names.
std::shared_ptr<ruleSet> parse(std::string domainText, std::string_view ipText);

// The built-in rule set, built on the first call (concurrent first callers wait for the one
// build), then always the same.
const std::shared_ptr<const ruleSet>& getBuiltin();
// Builds a fresh copy of the built-in rule set (for measurements; lookups use getBuiltin()).
std::shared_ptr<ruleSet> buildBuiltin();
// Whether getBuiltin() has built the set already (it never blocks).
bool builtinBuilt();
// The date of the built-in lists, a build setting.
base::Timestamp builtinDate();

// Makes `set` the rule set of every later lookup (one atomic store).
void installRuleSet(std::shared_ptr<const ruleSet> set);
// The rule set in use.
std::shared_ptr<const ruleSet> currentRuleSet();

}  // namespace china
