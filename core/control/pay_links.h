// The payment links of the orders created in this run, so that the page can reopen a payment
// page without the link ever passing through it. In memory only: empty at start, gone at exit.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace core {

class PayLinks {
 public:
  void put(const std::string& orderNo, const std::string& url) {
    std::lock_guard lock(payURLsMu);
    payURLs[orderNo] = url;
  }
  // The order's link; "" when none is stored.
  std::string find(const std::string& orderNo) const {
    std::lock_guard lock(payURLsMu);
    auto it = payURLs.find(orderNo);
    return it == payURLs.end() ? std::string() : it->second;
  }
  void forget(const std::string& orderNo) {
    std::lock_guard lock(payURLsMu);
    payURLs.erase(orderNo);
  }

 private:
  mutable std::mutex payURLsMu;
  std::map<std::string, std::string> payURLs;
};

}  // namespace core
