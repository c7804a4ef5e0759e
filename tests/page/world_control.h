// The page world's test control: the HTTP server a scenario calls to change the world (its
// routes are listed in page_world.h).
#pragma once

#include <memory>

#include "tests/support/http_server.h"

namespace pagetest {

class PageWorld;

// Serves the test control for `world` on a free loopback port until the server goes away
// (which must happen before the world does).
std::unique_ptr<testsupport::HttpServer> startWorldControl(PageWorld& world);

}  // namespace pagetest
