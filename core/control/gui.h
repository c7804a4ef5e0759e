// The web page, embedded into the binary at build time, served at "/" and "/index.html".
#pragma once

#include <string_view>

#include "core/control/router.h"

namespace core {

// The embedded page's bytes.
std::string_view indexPage();

// Serves the page for every path no route names: 200 with the page, or 304 when the request
// names the page's current validator, both with the page's Content-Security-Policy; 404
// "404 page not found" for any other path.
void registerPage(Router& r);

}  // namespace core
