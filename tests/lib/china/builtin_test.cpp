// The built-in rule set and the gzip reader it is decompressed with.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "lib/china/gunzip.h"
#include "lib/china/rule_set.h"

namespace china {
namespace {

std::string gzip(const std::string& text, const char* name = "list.txt") {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
  deflateSetHeader(&zs, &header);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gunzipText(const std::string& gz) {
  return gunzip(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(gz.data()), gz.size()));
}

TEST(Gunzip, WholeDamagedAndTruncatedStreams) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line" + std::to_string(i * 7919 % 100003) + ".example\n";
  std::string gz = gzip(text);
  EXPECT_EQ(gunzipText(gz), text);
  EXPECT_EQ(gunzipText(gz + gzip("second member\n")), text + "second member\n");

  // Cut short: what came through is kept, and it is the start of the text.
  std::string cut = gunzipText(gz.substr(0, gz.size() / 2));
  EXPECT_GT(cut.size(), 1000u);
  EXPECT_LT(cut.size(), text.size());
  EXPECT_EQ(text.compare(0, cut.size(), cut), 0);

  // Damaged in the middle: the text before the damage is kept (deflate may emit some garbage
  // before it notices, as any reader would; the lists' readers cope with junk lines).
  std::string damaged = gz;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  std::string kept = gunzipText(damaged);
  EXPECT_NE(kept, text);
  size_t same = std::mismatch(kept.begin(), kept.end(), text.begin(), text.end()).first - kept.begin();
  EXPECT_GT(same, text.size() / 4);

  // An unreadable header yields nothing.
  std::string badHeader = gz;
  badHeader[0] = 'x';
  EXPECT_EQ(gunzipText(badHeader), "");
  EXPECT_EQ(gunzipText(gz.substr(0, 6)), "");
  EXPECT_EQ(gunzipText(""), "");
  EXPECT_EQ(gunzipText(text), "");
}

TEST(Builtin, CountsOfThisSnapshot) {
  const auto& set = getBuiltin();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->suffix.size(), 112172u);
  EXPECT_EQ(set->full.size(), 560u);
  EXPECT_EQ(set->regexps.size(), 11u);
  EXPECT_TRUE(set->keywords.empty());
  EXPECT_EQ(set->info.Domains, 112743);
  EXPECT_EQ(set->info.IPRanges, 7088);
  EXPECT_EQ(set->info.Source, "builtin");
  EXPECT_EQ(wire::marshal(set->info),
            R"({"domains":112743,"ip_ranges":7088,"source":"builtin","updated_at":"2026-06-13T00:00:00Z"})");
  EXPECT_EQ(getBuiltin().get(), set.get());  // built once

  // A few answers of the real lists.
  EXPECT_TRUE(set->matchDomain("www.baidu.com"));
  EXPECT_TRUE(set->matchDomain("r3---sn-ni5abcde.googlevideo.com"));  // an expression
  EXPECT_FALSE(set->matchDomain("www.example.net"));
  EXPECT_TRUE(set->matchIPv4((1u << 24) | (0u << 16) | (1u << 8) | 1u));  // 1.0.1.1 in 1.0.1.0/24
  EXPECT_FALSE(set->matchIPv4((8u << 24) | (8u << 16) | (8u << 8) | 8u));  // 8.8.8.8
}

}  // namespace
}  // namespace china
