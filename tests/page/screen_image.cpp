/*
 * Brings pixels from an X display or a PNG file into one form, tightly packed 8-bit RGB, so that
 * pictures from either source can be cropped and compared with each other. The comparison slides a
 * smaller picture over a larger one and looks at grey levels alone, so different colours of equal
 * grey count as the same. A failure that Xlib or libpng reports by its return value becomes an
 * exception.
 */
#include "tests/page/screen_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace pagetest {

Image Image::crop(int x, int y, int w, int h) const {
  // Both corners are clamped, not the size: in a picture 100 wide, x = -5 with w = 20 keeps
  // columns 0 to 14. A rectangle wholly outside collapses to width or height 0. w and h must not
  // be negative.
  int x0 = std::clamp(x, 0, width), y0 = std::clamp(y, 0, height);
  int x1 = std::clamp(x + w, 0, width), y1 = std::clamp(y + h, 0, height);
  Image out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.rgb.reserve(static_cast<size_t>(out.width) * out.height * 3);
  for (int row = y0; row < y1; ++row) out.rgb.insert(out.rgb.end(), at(x0, row), at(x0, row) + out.width * 3);
  return out;
}

Image grabScreen(const std::string& display, int x, int y, int width, int height) {
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!dpy) throw std::runtime_error("cannot open display " + display);
  // Without a compositor the root window shows exactly what is on the screen.
  XImage* raw = XGetImage(dpy.get(), DefaultRootWindow(dpy.get()), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!raw) throw std::runtime_error("cannot grab the screen of " + display);
  auto destroy = [](XImage* i) { XDestroyImage(i); };  // a macro, not a function
  std::unique_ptr<XImage, decltype(destroy)> xi(raw, destroy);
  Image img{width, height, {}};
  img.rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      unsigned long p = XGetPixel(xi.get(), col, row);
      // The mask picks the channel and its lowest set bit gives the shift: with red_mask 0xff0000,
      // pixel 0x336699 yields 0x33.
      img.rgb.push_back(static_cast<uint8_t>((p & xi->red_mask) >> __builtin_ctzl(xi->red_mask)));
      img.rgb.push_back(static_cast<uint8_t>((p & xi->green_mask) >> __builtin_ctzl(xi->green_mask)));
      img.rgb.push_back(static_cast<uint8_t>((p & xi->blue_mask) >> __builtin_ctzl(xi->blue_mask)));
    }
  return img;
}

void writePng(const std::string& path, const Image& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width);
  png.height = static_cast<png_uint_32>(img.height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&png, path.c_str(), 0, img.rgb.data(), 0, nullptr))
    throw std::runtime_error("write " + path + ": " + png.message);
}

Image readPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str()))
    throw std::runtime_error("read " + path + ": " + png.message);
  // Has to follow the header read, which fills in the file's own format, and precede
  // PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
  png.format = PNG_FORMAT_RGB;
  Image img{static_cast<int>(png.width), static_cast<int>(png.height), {}};
  img.rgb.resize(PNG_IMAGE_SIZE(png));
  // Transparent parts are laid on white, as a page's background shows them.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&png, &white, img.rgb.data(), 0, nullptr))
    throw std::runtime_error("read " + path + ": " + png.message);
  return img;
}

double bestMatchDistance(const Image& haystack, const Image& needle) {
  if (needle.empty() || needle.width > haystack.width || needle.height > haystack.height)
    throw std::invalid_argument("bestMatchDistance: the needle does not fit the haystack");
  // The size check leaves at least one offset, so this start value is always replaced. A 100x20
  // needle in a 132x52 haystack is tried at 33 * 33 = 1089 offsets.
  double best = std::numeric_limits<double>::max();
  for (int oy = 0; oy + needle.height <= haystack.height; ++oy)
    for (int ox = 0; ox + needle.width <= haystack.width; ++ox) {
      long sum = 0;
      for (int y = 0; y < needle.height; ++y)
        for (int x = 0; x < needle.width; ++x)
          sum += std::abs(Image::grey(haystack.at(ox + x, oy + y)) - Image::grey(needle.at(x, y)));
      best = std::min(best, static_cast<double>(sum) / (needle.width * needle.height));
    }
  return best;
}

}  // namespace pagetest
