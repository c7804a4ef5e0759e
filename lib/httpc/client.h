// A blocking HTTP client over libcurl, for the control pool (never the network loop). One Client
// keeps its settings, an optional in-memory cookie store and a few reusable connections; it is
// safe to use from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/cancel.h"
#include "lib/base/result.h"

namespace httpc {

enum class ProxyMode {
  Environment,  // the usual http_proxy/https_proxy/no_proxy variables
  None,         // never a proxy, whatever the environment says
  Explicit,     // ClientOptions::proxy
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};         // whole request, 0 = none
  std::chrono::milliseconds connectTimeout{0};  // TCP connect, 0 = libcurl's default
  ProxyMode proxyMode = ProxyMode::Environment;
  std::string proxy;                // for ProxyMode::Explicit, e.g. "http://127.0.0.1:8080"
  bool cookies = false;             // keep cookies in memory across requests
  bool skipTLSVerify = false;
  int maxRedirects = 10;            // 0 = do not follow redirects
  bool tryHTTP2 = true;
  std::string userAgent;            // empty: none is sent
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Refuse bodies longer than this (0 = no limit); the request then fails with BodyTooLarge.
  size_t maxBody = 0;
  // A limit for this request alone, tighter than the client's (0 = the client's).
  std::chrono::milliseconds timeout{0};
  // Ends the request at once, from any thread, when cancelled: the transfer waiting on the
  // network is woken, its connection closed, and perform() fails with FailKind::Cancelled (the
  // error wraps base::errCanceled()). A request that starts after that fails the same way
  // without sending anything. Its deadline, when sooner, limits the request like `timeout`.
  base::CancelPtr cancel;
  // Once the reply's head has arrived, a body longer than `maxBody` is cut there and a failure
  // while reading the body ends it there: the response is returned with what was read (and
  // `truncated` set) instead of an error.
  bool keepPartialBody = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  std::string effectiveURL;
  bool truncated = false;  // the body was cut (Request::keepPartialBody)
};

// Loads and sets up the HTTP library now, so that the first request does not pay for it.
// Safe from any thread, any number of times.
void prepare();

// The cause of a failed request, for callers that must tell them apart. A cancelled request's
// error wraps base::errCanceled(), a timed-out one's base::errTimeout().
enum class FailKind { Transport, Timeout, Cancelled, BodyTooLarge, BadRequest };

// What is known of a failed request.
struct FailInfo {
  FailKind kind = FailKind::Transport;
  int status = 0;     // the reply's status when its head had arrived before the failure, else 0
  std::string cause;  // the failure's own text, as it follows the method and URL in the error
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs the request. Failures read like `Post "URL": cause` (a password in the URL shown
  // as "xxxxx"); the status of a reply is not a failure. `kind`, when given, receives the kind of failure.
  base::Result<Response> perform(const Request& req, FailKind* kind = nullptr) const;
  // The same, telling more about a failure: whether the reply's head (and its status) arrived
  // before the body failed.
  base::Result<Response> perform(const Request& req, FailInfo& info) const;

  base::Result<Response> get(const std::string& url) const;

  const ClientOptions& options() const { return opts_; }

 private:
  struct Impl;
  ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// `ref` (a URL or a relative reference such as "/next" or "../x") resolved against the absolute
// URL `base`; nullopt when either does not parse.
std::optional<std::string> resolveReference(const std::string& base, const std::string& ref);

// Upper-case first letter, lower-case rest: "POST" -> "Post", as error texts print methods.
std::string methodTitle(const std::string& method);

}  // namespace httpc
