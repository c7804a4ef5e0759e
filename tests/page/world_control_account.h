// The page world's test control, the routes for the account screens and the shop: the account
// service's state (the user, orders, records, articles, tickets, e-mailed codes), a node's name,
// and the links the client opened (listed in page_world.h).
#pragma once

#include <optional>

#include "tests/support/http_server.h"

namespace pagetest {

class PageWorld;

// The reply of the route `r` asks for; nullopt when it is none of these routes. Throws
// std::runtime_error for a body or value it cannot use (the control answers 500 with it).
std::optional<testsupport::HttpReply> handleAccountControl(PageWorld& w, const testsupport::HttpRequest& r);

}  // namespace pagetest
