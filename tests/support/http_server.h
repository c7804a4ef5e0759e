// A small HTTP/1.1 server on loopback for tests and stand-ins of outside services. It runs on
// its own thread; the handler is called there for each request (keep it quick, or use the
// reply's delay, which does not hold up other connections). Request bodies of up to 1 GiB are
// taken; a larger one closes the connection unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/json.h"

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string peer;    // the client's address, without the port
};

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool truncate = false;  // announce the full length, send half of the body, then close
  bool hangUp = false;    // close the connection without any answer
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit HttpServer(Handler handler, const std::string& listenAddr = "127.0.0.1:0");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  size_t requestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

HttpReply jsonReply(const std::string& body, int status = 200);
// The value written out as a JSON body.
HttpReply replyJson(const wire::Json& body, int status = 200);
HttpReply textReply(int status, const std::string& body);

}  // namespace testsupport
