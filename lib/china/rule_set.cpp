#include "lib/china/rule_set.h"

#include <algorithm>
#include <cstring>

namespace china {
namespace {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool cutPrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

RE2::Options regexpOptions() {
  RE2::Options o;  // UTF-8, Perl classes and word boundaries, leftmost-first
  o.set_log_errors(false);
  return o;
}

// Strict dotted-quad IPv4: four decimal parts 0-255, no leading zeros, nothing else.
bool parseIPv4(std::string_view s, uint32_t& out) {
  uint32_t v = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) n = n * 10 + (s[pos++] - '0');
    size_t len = pos - start;
    if (len == 0 || n > 255 || (len > 1 && s[start] == '0')) return false;
    v = (v << 8) | n;
  }
  if (pos != s.size()) return false;
  out = v;
  return true;
}

}  // namespace

std::string_view ruleSet::adoptDomainText(std::string text) {
  // Every line is lower-cased before it is read, the expressions included: doing it for the whole
  // text at once is the same and lets the names stay where they are.
  for (char& c : text) c = lower(c);
  names_ = std::move(text);
  suffix.attach(names_);
  full.attach(names_);
  return names_;
}

void ruleSet::addDomainLine(std::string_view rule) {
  // Almost every line is a plain name: look at the prefixes only when the first letter fits.
  char first = rule[0];
  bool prefixed = (first == 'f' && cutPrefix(rule, "full:")) || (first == 'r' && cutPrefix(rule, "regexp:")) ||
                  (first == 'k' && cutPrefix(rule, "keyword:")) || (first == 'd' && cutPrefix(rule, "domain:"));
  // Empty rules are malformed lines: an empty keyword or expression would match every name.
  if (prefixed) {
    if (rule.empty()) return;
    switch (first) {
      case 'f':
        full.insert(rule);
        break;
      case 'r': {
        auto re = std::make_unique<RE2>(re2::StringPiece(rule.data(), rule.size()), regexpOptions());
        if (re->ok()) regexps.push_back(std::move(re));
        break;
      }
      case 'k':
        keywords.emplace_back(rule);
        break;
      default:
        pending_.push_back(rule);
    }
  } else {
    // A plain rule ends at the first blank or "@" (an attribute tail such as " @ads").
    size_t end = 0;
    while (end < rule.size() && rule[end] != ' ' && rule[end] != '\t' && rule[end] != '@') ++end;
    if (end > 0) pending_.push_back(rule.substr(0, end));
  }
  if (pending_.size() >= 256) {
    suffix.insertAll(pending_);
    pending_.clear();
  }
}

void ruleSet::addIPLine(std::string_view line) {
  size_t slash = line.find('/');
  if (slash == std::string_view::npos) return;  // a bare address is not a block
  uint32_t addr = 0;
  if (!parseIPv4(line.substr(0, slash), addr)) return;  // IPv6 blocks and junk
  std::string_view bits = line.substr(slash + 1);
  if (bits.empty()) return;
  unsigned n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return;
    n = n * 10 + (c - '0');
    if (n > 32) return;
  }
  uint32_t hostMask = n == 0 ? ~0u : (n == 32 ? 0u : (~0u >> n));
  uint32_t lo = addr & ~hostMask;
  ranges.push_back({lo, lo | hostMask});
}

void ruleSet::finish() {
  suffix.insertAll(pending_);
  pending_.clear();
  pending_.shrink_to_fit();

  std::sort(ranges.begin(), ranges.end(), [](const ipRange& a, const ipRange& b) { return a.lo < b.lo; });
  starts_.resize(ranges.size());
  reach_.resize(ranges.size());
  uint32_t reach = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    starts_[i] = ranges[i].lo;
    reach = std::max(reach, ranges[i].hi);
    reach_[i] = reach;
  }

  regexpSet_.reset();
  if (!regexps.empty()) {
    auto set = std::make_unique<RE2::Set>(regexpOptions(), RE2::UNANCHORED);
    bool ok = true;
    for (const auto& re : regexps) ok = ok && set->Add(re->pattern(), nullptr) >= 0;
    if (ok && set->Compile()) regexpSet_ = std::move(set);
  }

  info.Domains = static_cast<int64_t>(suffix.size() + full.size() + regexps.size() + keywords.size());
  info.IPRanges = static_cast<int64_t>(ranges.size());
}

bool ruleSet::matchPatterns(std::string_view name) const {
  for (const auto& k : keywords)
    if (name.find(k) != std::string_view::npos) return true;
  if (regexps.empty()) return false;
  re2::StringPiece text(name.data(), name.size());
  if (regexpSet_) {
    RE2::Set::ErrorInfo err{};
    if (regexpSet_->Match(text, nullptr, &err)) return true;
    if (err.kind == RE2::Set::kNoError) return false;
    // The automaton ran out of memory on this name: fall back to one expression at a time.
  }
  for (const auto& re : regexps)
    if (RE2::PartialMatch(text, *re)) return true;
  return false;
}

bool ruleSet::matchDomain(std::string_view host) const {
  char stackBuf[256];
  std::string heapBuf;
  char* buf = stackBuf;
  if (host.size() > sizeof stackBuf) {
    heapBuf.resize(host.size());
    buf = heapBuf.data();
  }
  size_t n = host.size();
  for (size_t i = 0; i < n; ++i) buf[i] = lower(host[i]);
  if (n > 0 && buf[n - 1] == '.') --n;
  if (n == 0) return false;
  std::string_view name(buf, n);
  if (name == "cn" || name.ends_with(".cn")) return true;

  // Walk the labels from the right: each step extends the hash to the next longer suffix, and
  // costs one filter test (rarely a table probe). Any suffix that matches makes the answer true,
  // so testing the shortest first gives the same answer as testing the whole name first.
  SuffixHash h;
  size_t end = n;
  for (;;) {
    size_t start = end;
    while (start > 0 && buf[start - 1] != '.') --start;
    h.prependLabel(std::string_view(buf + start, end - start));
    if (suffix.contains(name.substr(start), h.value())) return true;
    if (start == 0) break;
    end = start - 1;
  }
  if (!full.empty() && full.contains(name, h.value())) return true;
  return matchPatterns(name);
}

bool ruleSet::matchIPv4(uint32_t addr) const {
  // Count the ranges starting at or below addr (branch-free binary search).
  const uint32_t* base = starts_.data();
  size_t len = starts_.size();
  if (len == 0 || addr < base[0]) return false;
  while (len > 1) {
    size_t half = len / 2;
    base = base[half] <= addr ? base + half : base;
    len -= half;
  }
  size_t last = static_cast<size_t>(base - starts_.data());  // the last range starting <= addr
  return reach_[last] >= addr;
}

size_t ruleSet::memoryBytes() const {
  size_t n = names_.capacity() + suffix.memoryBytes() + full.memoryBytes();
  for (const auto& k : keywords) n += sizeof k + k.capacity();
  for (const auto& re : regexps) n += sizeof(RE2) + re->ProgramSize() * 16;
  n += ranges.capacity() * sizeof(ipRange) + (starts_.capacity() + reach_.capacity()) * sizeof(uint32_t);
  return n;
}

std::shared_ptr<ruleSet> parse(std::string domainText, std::string_view ipText) {
  auto set = std::make_shared<ruleSet>();
  std::string_view domains = set->adoptDomainText(std::move(domainText));
  // Every line is at most one rule: room for all of them means no rehash while reading.
  set->suffix.reserve(static_cast<size_t>(std::count(domains.begin(), domains.end(), '\n')) + 1);
  eachLine(domains, [&](std::string_view line) { set->addDomainLine(line); });
  set->ranges.reserve(static_cast<size_t>(std::count(ipText.begin(), ipText.end(), '\n')) + 1);
  eachLine(ipText, [&](std::string_view line) { set->addIPLine(line); });
  set->finish();
  return set;
}

}  // namespace china
