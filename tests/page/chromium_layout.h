// Where the page puts things, measured in Chromium at the native window's size
// (tests/browser/layout.mjs), with pictures of that view as references for what the native
// window should show.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/page/screen_image.h"

namespace pagetest {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int centreX() const { return x + w / 2; }
  int centreY() const { return y + h / 2; }
};

// One visible line of Chinese text.
struct TextLine {
  Box box;
  std::string owner;  // "#id" of the closest element with an id, or ""
};

struct ChromiumLayout {
  std::string page;                  // body's data-page
  std::map<std::string, Box> boxes;  // by selector
  std::vector<TextLine> texts;
  Image picture;  // the view as Chromium drew it
  Image tofu;     // the same with every Chinese character drawn as a missing glyph
};

// Opens `url` in Chromium, brings the page to `view` ("update", "page" or "picker"; see
// layout.mjs; none changes the service), and measures the first visible match of each selector.
// The pictures are kept as `<shots>/<name>.png` and `<shots>/<name>-tofu.png`. Throws
// std::runtime_error with Node's or Chromium's complaint when the view cannot be reached or a
// selector matches nothing visible.
ChromiumLayout measureInChromium(const std::string& url, const std::string& view, const std::string& shots,
                                 const std::string& name, const std::vector<std::string>& selectors);

}  // namespace pagetest
