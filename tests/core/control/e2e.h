// Helpers for driving the client end to end: curl through its proxies, JSON replies.
#pragma once

#include <string>
#include <vector>

#include "lib/base/json.h"
#include "tests/support/client_process.h"
#include "tests/support/process.h"

namespace e2e {

struct CurlResult {
  int exit = -1;
  std::string output;  // body, or curl's error text
};

// Runs curl with `args` (a real application, as users run it).
inline CurlResult curl(std::vector<std::string> args, int seconds = 20) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(seconds), "--noproxy", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProcessOptions o;
  o.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  testsupport::Process p(argv, o);
  auto st = p.wait(std::chrono::seconds(seconds + 10));
  return {st.value_or(-1), p.output()};
}

inline CurlResult viaSocks(const testsupport::ClientProcess& c, const std::string& url) {
  return curl({"--socks5-hostname", c.socksAddr(), url});
}

inline CurlResult viaHTTP(const testsupport::ClientProcess& c, const std::string& url, bool tunnel = false) {
  std::vector<std::string> args = {"-x", "http://" + c.httpAddr(), url};
  if (tunnel) args.insert(args.begin(), "--proxytunnel");
  return curl(args);
}

inline wire::Json json(const httpc::Response& r) { return wire::Json::parse(r.body); }

}  // namespace e2e
