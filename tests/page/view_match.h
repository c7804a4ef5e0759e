// Whether the native window shows what Chromium showed for the same view: its Chinese text
// drawn as text (not as the boxes of missing glyphs), and regions that look like one picture
// rather than another.
#pragma once

#include <chrono>
#include <string>

#include "tests/page/chromium_layout.h"
#include "tests/page/native_window.h"
#include "tests/page/screen_image.h"

namespace pagetest {

// How many pixels the two engines' layouts may drift apart, each way.
inline constexpr int kLayoutSlack = 16;

struct TextMatch {
  int lines = 0;       // lines of Chinese text in Chromium's view
  int asText = 0;      // of them, drawn in the window as text
  std::string detail;  // one row per line: owner, box, the distances, for failure messages

  // Most of the view's text is there as text; a window without a CJK font has none.
  bool shown() const { return lines > 0 && asText * 4 >= lines * 3; }
};

// Compares each line of Chinese text in `ref` with the same place (give or take kLayoutSlack)
// in `window`: a line counts as drawn as text when the window there is closer to Chromium's
// drawing than to the missing-glyph drawing, and within half the line's own contrast of it.
TextMatch matchText(const Image& window, const ChromiumLayout& ref);

// Looks at `window` until it shows `ref`'s text (TextMatch::shown) or `limit` has passed; the
// last comparison either way.
TextMatch waitForText(const NativeWindow& window, const ChromiumLayout& ref, std::chrono::milliseconds limit);

// Mean grey-level difference between `window` around `box` and picture `ref` inside `box`, at
// the best offset within kLayoutSlack.
double regionDistance(const Image& window, const Box& box, const Image& ref);

}  // namespace pagetest
