// JSON-RPC over HTTP POST to the relay network's broker. A Client is built for one operation,
// used by one thread and dropped; it never retries, logs or keeps state besides its counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/httpc/client.h"

namespace jrpc {

struct Request {
  std::string Method;
  wire::RawJson Params;
  uint64_t ID = 0;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("method", &Request::Method), wire::field("params", &Request::Params),
                      wire::field("id", &Request::ID)};
  }
};

struct Response {
  wire::RawJson Result;
  std::optional<std::string> Error;
  uint64_t ID = 0;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("result", &Response::Result, wire::omitEmpty),
                      wire::field("error", &Response::Error, wire::omitEmpty), wire::field("id", &Response::ID)};
  }
};

class Client {
 public:
  explicit Client(std::string endpoint, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Calls `method` with `params` (nullptr: "{}") and decodes "result" into `result` (nullptr:
  // the result is not read). Errors: "jrpc: METHOD: cause" for transport failures (the URL in
  // them shows no password), "jrpc: METHOD: http STATUS: BODY", "jrpc: METHOD: bad response:
  // cause", or the broker's own error text unchanged.
  template <class P, class R>
  base::Error Call(std::string_view method, const P* params, R* result) {
    std::string encoded = params ? wire::marshal(*params) : std::string("{}");
    std::string raw;
    if (auto err = post(method, std::move(encoded), result ? &raw : nullptr)) return err;
    if (!result) return {};
    if (raw.empty()) return base::Error::make("json: missing result");
    return wire::unmarshal(raw, *result);
  }
  base::Error Call(std::string_view method) { return Call<wire::Json, wire::Json>(method, nullptr, nullptr); }

  uint64_t lastID() const { return idCounter_; }
  // Calls end at once when `token` is cancelled, failing with "jrpc: METHOD: Post "URL":
  // operation was canceled" (the error wraps base::errCanceled()).
  void cancelWith(base::CancelPtr token) { cancel_ = std::move(token); }

 private:
  // Sends one request; on success stores the raw "result" text into `rawResult` when given.
  base::Error post(std::string_view method, std::string params, std::string* rawResult);

  std::string endpoint_;
  std::unique_ptr<httpc::Client> hc_;
  base::CancelPtr cancel_;
  uint64_t idCounter_ = 0;
};

}  // namespace jrpc
