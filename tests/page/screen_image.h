// Pictures of what a display shows, for tests that look at a window: grabbed from an X display,
// written and read as PNG files, compared region by region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pagetest {

// An RGB picture, 3 bytes a pixel, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  bool empty() const { return width == 0 || height == 0; }
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  // The grey level (0..255) of the pixel at `p`.
  static int grey(const uint8_t* p) { return (p[0] * 30 + p[1] * 59 + p[2] * 11) / 100; }
  // The part inside the rectangle, clipped to the picture.
  Image crop(int x, int y, int w, int h) const;
};

// What display `display` (":N") shows in the rectangle, in screen coordinates; throws when the
// display cannot be opened or the rectangle is off the screen.
Image grabScreen(const std::string& display, int x, int y, int width, int height);

// Throw on any failure (the message names the file).
void writePng(const std::string& path, const Image& img);
Image readPng(const std::string& path);

// How unlike `needle` the closest same-sized part of `haystack` is: the mean grey-level
// difference (0..255) at the best position of the needle inside the haystack. A haystack a few
// pixels larger than the needle each way lets two web engines' layouts drift that far apart.
// Throws when the needle is empty or larger than the haystack.
double bestMatchDistance(const Image& haystack, const Image& needle);

}  // namespace pagetest
