// The guard in front of the control API: only requests addressed to the control address by
// name, coming from the page itself, and (for state-changing paths) sent with POST get through.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "core/control/http.h"
#include "core/control/router.h"

namespace core {

// The control address as configured, and 127.0.0.1, localhost and [::1] with its port.
std::set<std::string> allowedHosts(const std::string& controlAddr);

// What the control server runs for every request it has read.
using Dispatch = std::function<net::Task<Reply>(Request)>;

// The guard around the route table; the table must outlive the returned function.
Dispatch guardControl(const Router& routes, const std::string& controlAddr);

// The longest request body a "/v1/" endpoint decodes; the server reads no further.
inline constexpr size_t kMaxControlBody = 65536;

}  // namespace core
