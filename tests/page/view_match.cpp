/*
 * Judges a window's screenshot against Chromium's pictures of the same view. Each line's box is
 * cut from the reference and searched for in a slightly larger part of the window, once as text
 * and once as missing-glyph boxes. waitForText repeats this on fresh shots until enough lines pass
 * or time runs out.
 */
#include "tests/page/view_match.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pagetest {

namespace {

// The mean distance of a picture's pixels from its most common grey level (its background):
// how much there is to see in it.
double contrast(const Image& img) {
  std::array<int, 256> count{};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) ++count[Image::grey(img.at(x, y))];
  int bg = 0;
  for (int g = 1; g < 256; ++g)
    if (count[g] > count[bg]) bg = g;
  long sum = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) sum += std::abs(Image::grey(img.at(x, y)) - bg);
  return static_cast<double>(sum) / (img.width * img.height);
}

Image around(const Image& img, const Box& b) {
  return img.crop(b.x - kLayoutSlack, b.y - kLayoutSlack, b.w + 2 * kLayoutSlack, b.h + 2 * kLayoutSlack);
}

}  // namespace

// Has no size check of its own: where clipping leaves the window's part smaller than the
// reference's, bestMatchDistance throws.
double regionDistance(const Image& window, const Box& box, const Image& ref) {
  return bestMatchDistance(around(window, box), ref.crop(box.x, box.y, box.w, box.h));
}

TextMatch matchText(const Image& window, const ChromiumLayout& ref) {
  TextMatch m;
  for (const auto& line : ref.texts) {
    Image text = ref.picture.crop(line.box.x, line.box.y, line.box.w, line.box.h);
    Image haystack = around(window, line.box);
    // A line without room in the window is left out of m.lines too, so it does not lower the share
    // that shown() tests.
    if (text.empty() || text.width > haystack.width || text.height > haystack.height) continue;
    ++m.lines;
    double asText = bestMatchDistance(haystack, text);
    double asBoxes = bestMatchDistance(haystack, ref.tofu.crop(line.box.x, line.box.y, line.box.w, line.box.h));
    double own = contrast(text);
    // A blank window on the same background is about `own` away from the text, hence the second
    // test. With contrast 40, distances of 12 to text and 18 to boxes pass; 22 and 30 do not.
    bool ok = asText < asBoxes && asText < own / 2;
    m.asText += ok;
    char row[200];
    std::snprintf(row, sizeof row, "  %-16s %3d,%3d %3dx%-3d text %5.1f boxes %5.1f contrast %5.1f %s\n",
                  line.owner.c_str(), line.box.x, line.box.y, line.box.w, line.box.h, asText, asBoxes, own,
                  ok ? "" : "<- not text");
    m.detail += row;
  }
  return m;
}

TextMatch waitForText(const NativeWindow& window, const ChromiumLayout& ref, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    TextMatch m = matchText(window.shot(), ref);
    // Checked after comparing, so even a zero limit gives one real result.
    if (m.shown() || std::chrono::steady_clock::now() >= end) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace pagetest
