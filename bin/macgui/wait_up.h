#pragma once

#include <chrono>
#include <string>

namespace macgui {

// Asks URL + "/v1/status" until any HTTP reply comes or `limit` has passed (not an error).
void waitForUp(const std::string& url, std::chrono::milliseconds limit);

}  // namespace macgui
