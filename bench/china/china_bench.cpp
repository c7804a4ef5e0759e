// Figures of the rule package: building the built-in rule set, the memory it holds, and the cost
// of the lookups the routing engine makes for every connection.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/china/gunzip.h"
#include "lib/china/rule_set.h"

// These two symbols bracket the embedded gzip bytes: the second marks one past the last byte, so
// the length is the difference of their addresses.
extern "C" const unsigned char china_builtin_domains_gz[];
extern "C" const unsigned char china_builtin_domains_gz_end[];

namespace {

using china::ruleSet;

// Plain suffix rules of the built-in domain list, to make Chinese names from.
std::vector<std::string> builtinSuffixes() {
  std::string text = china::gunzip(
      {china_builtin_domains_gz, static_cast<size_t>(china_builtin_domains_gz_end - china_builtin_domains_gz)});
  std::vector<std::string> out;
  china::eachLine(text, [&](std::string_view line) {
    // A line containing a colon is skipped, because it could not be appended to a prefix as a bare
    // domain. Each kept line is copied into a string of its own, since the text it is cut from
    // goes away on return.
    if (line.find(':') == std::string_view::npos) out.emplace_back(line);
  });
  return out;
}

const char* kForeign[] = {
    "www.google.com",        "i.ytimg.com",          "api.github.com",        "www.facebook.com",
    "graph.instagram.com",   "abs.twimg.com",        "en.wikipedia.org",      "www.reddit.com",
    "d1.awsstatic.com",      "cdn.discordapp.com",   "www.netflix.com",       "s3.amazonaws.com",
    "fonts.gstatic.com",     "login.microsoftonline.com", "www.bbc.co.uk",    "static.xx.fbcdn.net",
    "update.googleapis.com", "media.licdn.com",      "www.nytimes.com",       "registry.npmjs.org",
    "pypi.org",              "files.pythonhosted.org", "telegram.org",        "web.whatsapp.com",
    "www.spotify.com",       "open.spotifycdn.com",  "steamcommunity.com",    "store.steampowered.com",
    "rr4---sn-abcdefg.googlevideo.com", "news.ycombinator.com", "www.economist.com", "slack.com",
};

struct Names {
  std::vector<std::string> chinese, foreign, deep, mix;
};

const Names& names() {
  // Built once, on the first call, which falls outside the timed loops because the list is passed
  // to lookups() as an argument. The seed is fixed, so runs of one build draw the same names; an
  // added or removed draw changes everything drawn after it. The built-in list must yield at least
  // one suffix, or the modulo divides by zero.
  static const Names n = [] {
    Names n;
    std::mt19937 rng(42);
    auto suffixes = builtinSuffixes();
    const char* prefixes[] = {"", "www.", "img3.", "api.", "static.cdn."};
    for (int i = 0; i < 2000; ++i)
      n.chinese.push_back(prefixes[rng() % 5] + suffixes[rng() % suffixes.size()]);
    for (int i = 0; i < 2000; ++i) {
      // Even positions repeat real names from the table; odd ones are invented, such as
      // host12.site345.com, so the list isn't just 32 names over and over.
      if (i % 2 == 0)
        n.foreign.push_back(kForeign[rng() % std::size(kForeign)]);
      else
        n.foreign.push_back("host" + std::to_string(rng() % 1000) + ".site" + std::to_string(rng() % 100000) +
                            (rng() % 2 ? ".com" : ".net"));
    }
    for (int i = 0; i < 2000; ++i) {
      // Odd positions end in a built-in suffix, even ones in a foreign name; six extra labels in
      // front make the lookup start far from the part that can match.
      std::string base = i % 2 ? suffixes[rng() % suffixes.size()] : kForeign[rng() % std::size(kForeign)];
      n.deep.push_back("a1.b22.c333.d4444.e55555.f." + base);
    }
    // The mix: 40% Chinese, 40% foreign, 20% deep sub-domains, shuffled.
    for (int i = 0; i < 4000; ++i) {
      // Draws 0 to 3 take a Chinese name, 4 to 7 a foreign one, 8 and 9 a deep one. Half of the
      // deep names end in a built-in suffix, so the reported chinese% need not be 40.
      int pick = static_cast<int>(rng() % 10);
      const auto& from = pick < 4 ? n.chinese : pick < 8 ? n.foreign : n.deep;
      n.mix.push_back(from[rng() % from.size()]);
    }
    return n;
  }();
  return n;
}

// Times one lookup per iteration, cycling through the list, which must not be empty: the first
// element is read unchecked and the share divides by the size.
void lookups(benchmark::State& state, const std::vector<std::string>& list) {
  china::getBuiltin();  // built outside the timing
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += china::IsChineseDomain(list[i]);
    // Wraps by comparison, which keeps a division out of the timed loop; these list sizes are not
    // powers of two, so a mask would not work.
    if (++i == list.size()) i = 0;
  }
  // Makes the hit count observable, so the compiler cannot drop the lookups as unused.
  benchmark::DoNotOptimize(hits);
  state.counters["chinese%"] = 0;  // filled below from a separate pass
  size_t c = 0;
  // One untimed pass counts each entry once, so the share does not depend on how many iterations
  // ran.
  for (const auto& name : list) c += china::IsChineseDomain(name);
  state.counters["chinese%"] = 100.0 * static_cast<double>(c) / static_cast<double>(list.size());
}

void BM_IsChineseDomain_Mix(benchmark::State& s) { lookups(s, names().mix); }
void BM_IsChineseDomain_Chinese(benchmark::State& s) { lookups(s, names().chinese); }
void BM_IsChineseDomain_ReachExpressions(benchmark::State& s) { lookups(s, names().foreign); }
void BM_IsChineseDomain_DeepSubdomains(benchmark::State& s) { lookups(s, names().deep); }

void BM_IsChineseIP(benchmark::State& state) {
  china::getBuiltin();
  std::mt19937 rng(7);
  // The size must stay a power of two, because the timed loop wraps its index with a mask.
  std::vector<std::array<uint8_t, 4>> addrs(4096);
  for (auto& a : addrs) {
    uint32_t v = rng();
    // Most significant byte first: 0x01000101 becomes 1.0.1.1.
    a = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
         static_cast<uint8_t>(v)};
  }
  // Half of them inside a Chinese range.
  const auto& ranges = china::getBuiltin()->ranges;
  // Overwrites the even slots only; the odd ones keep their random address, which may also happen
  // to lie in a Chinese range.
  for (size_t k = 0; k < addrs.size(); k += 2) {
    const auto& r = ranges[rng() % ranges.size()];
    // Both ends are inclusive, hence the + 1: for lo 10 and hi 13 the offset is 0 to 3.
    uint32_t v = r.lo + rng() % (r.hi - r.lo + 1);
    addrs[k] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += china::IsChineseIP(addrs[i]);
    // With 4096 entries the mask is 4095, so index 4095 is followed by 0.
    i = (i + 1) & (addrs.size() - 1);
  }
  benchmark::DoNotOptimize(hits);
}

void BM_IsChineseHost_Literal(benchmark::State& state) {
  const char* hosts[] = {"1.0.1.1", "8.8.8.8", "[::ffff:1.0.1.1]", "223.5.5.5"};
  size_t i = 0, hits = 0;
  china::getBuiltin();
  // The mask 3 matches the four hosts above; changing their number means changing it too.
  for (auto _ : state) hits += china::IsChineseHost(hosts[i++ & 3]);
  benchmark::DoNotOptimize(hits);
}

void BM_BuildBuiltin(benchmark::State& state) {
  for (auto _ : state) {
    // The set goes out of scope inside the iteration, so letting go of it is timed along with
    // building it.
    auto set = china::buildBuiltin();
    benchmark::DoNotOptimize(set.get());
  }
}

BENCHMARK(BM_BuildBuiltin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsChineseDomain_Mix);
BENCHMARK(BM_IsChineseDomain_Chinese);
BENCHMARK(BM_IsChineseDomain_ReachExpressions);
BENCHMARK(BM_IsChineseDomain_DeepSubdomains);
BENCHMARK(BM_IsChineseIP);
BENCHMARK(BM_IsChineseHost_Literal);

// Heap bytes in use (small blocks and mmap'ed large ones) after building the built-in set minus
// before, as malloc counts them; the temporary texts it was read from are freed by then.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void reportMemory() {
  size_t before = heapInUse();
  auto start = std::chrono::steady_clock::now();
  auto set = china::buildBuiltin();  // the first build of this process, on cold memory
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Read while the set is still alive, so that its blocks are counted.
  size_t after = heapInUse();
  std::printf("built-in rule set: %zu domains, %zu ranges; first build %.1f ms; heap held %.2f MiB "
              "(indexes' own count %.2f MiB)\n",
              static_cast<size_t>(set->info.Domains), static_cast<size_t>(set->info.IPRanges), ms,
              static_cast<double>(after - before) / (1 << 20), static_cast<double>(set->memoryBytes()) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any benchmark runs: they build the rule set too, and this build would then no
  // longer be the first.
  reportMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
