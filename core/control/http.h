// Requests and replies of the control API, and the reply forms every endpoint shares.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/json.h"
#include "lib/net/event.h"

namespace core {

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;
  std::string query;
  // The head's fields in the order received, names lower-cased; a name may come more than once.
  // Fields of a chunked body's trailer are not among them.
  std::multimap<std::string, std::string> headers;
  std::string body;
  // Set when the body was longer than the limit for its path: none or only part of it was read,
  // and decoding it must fail.
  bool bodyTooLarge = false;
  // Fired when the client goes away while the handler runs.
  net::EventPtr cancel;
  // The same as a token, for the blocking calls a handler makes on a pool thread: an
  // account-service call given it ends at once when nobody waits for its answer any more.
  base::CancelPtr hangUp() const { return cancel ? cancel->token() : nullptr; }

  // The first value of the header, "" when absent.
  std::string header(const std::string& lowerName) const;
  // How many times the header came.
  size_t headerCount(const std::string& lowerName) const { return headers.count(lowerName); }
  // Decodes the JSON body into `out`; fails on a body over the limit as on a malformed one.
  template <class T>
  base::Error decodeBody(T& out) const {
    if (bodyTooLarge) return base::Error::make("http: request body too large");
    return wire::unmarshal(body, out);
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that live for the whole process (the embedded page), sent instead of `body` without
  // being copied.
  std::string_view staticBody;
  void setHeader(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
};

using Handler = std::function<void(const Request&, Reply&)>;

// Status 200, "application/json", the value as compact JSON and one line break.
void writeJSON(Reply& rep, const wire::Json& value);
template <class T>
void writeJSON(Reply& rep, const T& value) {
  writeJSON(rep, wire::encodeValue(value));
}

// A plain-text error: the status, "text/plain; charset=utf-8", "nosniff", message + "\n".
void writePlainError(Reply& rep, int status, const std::string& message);

using wire::JsonMap;
using wire::toJson;

// The envelope of the account and listener endpoints.
wire::Json envelopeOK(wire::Json data);
wire::Json envelopeFail(const std::string& msg, const std::string& field);

}  // namespace core
