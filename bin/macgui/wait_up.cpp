/*
 * Polls a URL, blocking the calling thread, through a client that uses no proxy.
 */
#include "bin/macgui/wait_up.h"

#include <thread>

#include "lib/httpc/client.h"

namespace macgui {

void waitForUp(const std::string& url, std::chrono::milliseconds limit) {
  httpc::ClientOptions o;
  o.timeout = std::chrono::seconds(2);
  o.proxyMode = httpc::ProxyMode::None;
  o.tryHTTP2 = false;
  httpc::Client client(o);
  auto end = std::chrono::steady_clock::now() + limit;
  // Checked only between tries, so a request begun just before the end can overrun it.
  while (std::chrono::steady_clock::now() < end) {
    if (client.get(url + "/v1/status")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace macgui
