// Rule-list sources for the update tests.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/http_server.h"

namespace chinatest {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// A stand-in for the public sources: four URLs per list (/d1../d4 and /i1../i4), answering 404
// until told otherwise.
class Sources {
 public:
  Sources()
      : server_([this](const HttpRequest& r) {
          std::lock_guard lock(mu_);
          lastUserAgent_ = r.headers.count("user-agent") ? r.headers.at("user-agent") : "";
          auto it = replies_.find(r.path);
          if (it != replies_.end()) return it->second;
          HttpReply notFound;
          notFound.status = 404;
          notFound.body = "404: Not Found";
          return notFound;
        }) {
    std::string d, i;
    for (int n = 1; n <= 4; ++n) {
      d += (n > 1 ? "," : "") + url("/d" + std::to_string(n));
      i += (n > 1 ? ", " : "") + url("/i" + std::to_string(n));
    }
    setenv("DORVINET_RULES_DOMAIN_URLS", d.c_str(), 1);
    setenv("DORVINET_RULES_IP_URLS", i.c_str(), 1);
  }
  ~Sources() {
    unsetenv("DORVINET_RULES_DOMAIN_URLS");
    unsetenv("DORVINET_RULES_IP_URLS");
  }

  std::string url(const std::string& path) const { return server_.url() + path; }
  void set(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void serve(const std::string& path, std::string body) {
    HttpReply r;
    r.body = std::move(body);
    set(path, std::move(r));
  }
  void clear() {
    std::lock_guard lock(mu_);
    replies_.clear();
  }
  std::string lastUserAgent() const {
    std::lock_guard lock(mu_);
    return lastUserAgent_;
  }
  size_t requests() const { return server_.requestCount(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::string lastUserAgent_;
  testsupport::HttpServer server_;
};

}  // namespace chinatest
