// The web page, embedded into the binary at build time.
#include <string_view>

#include "core/control/controller.h"

extern "C" const unsigned char dv_index_html[];
extern "C" const unsigned char dv_index_html_end[];

namespace core {

namespace {
std::string_view indexPage() {
  return {reinterpret_cast<const char*>(dv_index_html), static_cast<size_t>(dv_index_html_end - dv_index_html)};
}
}  // namespace

void control::guiHandler(const Request& req, Reply& rep) {
  if (req.path == "/" || req.path == "/index.html") {
    rep.status = 200;
    rep.setHeader("Content-Type", "text/html; charset=utf-8");
    rep.body = std::string(indexPage());
    return;
  }
  // The embedded folder holds only the page.
  writePlainError(rep, 404, "404 page not found");
}

}  // namespace core
