// The account service's client: every exchange with the remote account service goes through
// one AcctClient. It builds the request, sends it with a 20 s limit (reading the reply
// included), unwraps the {code, msg, data} envelope, and, when the service cannot be reached,
// asks for a better base address and tries once more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/json.h"
#include "lib/httpc/client.h"

namespace core {

// The envelope of every account-service reply.
struct ApiResp {
  int64_t Code = 0;
  std::string Msg;
  wire::RawJson Data;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("code", &ApiResp::Code), wire::field("msg", &ApiResp::Msg),
                      wire::field("data", &ApiResp::Data)};
  }
};

// What one account-service call came back with: the envelope, or an error (the service could
// not be reached, or its reply was no envelope: "bad backend response: ...").
struct AcctResult {
  int64_t code = 0;
  std::string msg;
  wire::RawJson data;
  base::Error err;
  bool badReply = false;  // `err` is "bad backend response: ...": the service answered, wrongly

  bool ok() const { return !err && code == 200; }
  // The sign-in token is no longer valid (expired, or signed in elsewhere).
  bool signedOut() const { return !err && code == 301; }
};

struct AcctEndpoint;
struct NoBody;

// The text member "field" of an object in `data`; "" otherwise.
std::string splitField(const wire::RawJson& data);

// The longest reply body read; the rest is not read.
inline constexpr size_t kMaxAcctReply = 1 << 20;
// The most entries any list in a reply keeps (orders, records, tickets, articles, countries…);
// the rest are dropped. Together with the body's size and the nesting limit of the JSON layer,
// this bounds what a reply can cost, whatever the service sends.
inline constexpr size_t kMaxAcctListEntries = 5000;

// A reply as received (its status, body and Location header), read into an outcome: a redirect
// or a body that is no envelope is a bad backend response ("bad backend response: %q (%w)");
// lists are cut to kMaxAcctListEntries, and `cut` counts the entries dropped.
struct AcctReply {
  AcctResult result;
  size_t cut = 0;
};
AcctReply readAcctReply(int status, std::string_view body, std::string_view location);

class AcctClient {
 public:
  // Gets the failed base address; true when the base address has changed since.
  using RefreshFn = std::function<bool(const std::string& failedBase)>;

  // `apiURL`: the configuration's APIURL ("/" is appended when missing).
  explicit AcctClient(const std::string& apiURL);

  // An empty address is ignored; otherwise "/" is appended when missing.
  void setBase(const std::string& addr);
  std::string currentBase() const;
  void setRefresh(RefreshFn fn);
  // Shut-down: calls in flight end at once, later ones fail at once.
  void stop() { stop_->cancel(); }

  // One call with recovery. `cookies` picks the client with the cookie store (only the captcha,
  // registration, sign-in and reset exchanges use it); `path` is relative to the base and may
  // hold a query; an empty token sends no Authorization header; `body` (a JSON value, written
  // compact) is sent when given; `cancel` (may be empty) ends the call at once when it fires,
  // for a caller that has gone away. The service's answers are envelopes, never redirects: a
  // redirect is not followed and counts as a bad backend response. Blocking: call it from the
  // account pool or the background.
  AcctResult call(bool cookies, std::string_view method, std::string_view path, const std::string& token,
                  const std::optional<wire::Json>& body = std::nullopt, const base::CancelPtr& cancel = nullptr) const;
  // The same, decoding "data" into `out` when the reply has data; a data that does not fit
  // leaves `out` with what could be decoded, and the call is still a success.
  template <class Out>
  requires(!std::is_same_v<std::remove_cv_t<Out>, base::CancelPtr>) AcctResult
      call(bool cookies, std::string_view method, std::string_view path, const std::string& token,
           const std::optional<wire::Json>& body, Out& out, const base::CancelPtr& cancel = nullptr)
  const {
    AcctResult r = call(cookies, method, path, token, body, cancel);
    if (!r.err && !r.data.empty()) (void)wire::unmarshal(r.data.text, out);
    return r;
  }

  // The typed call (core/account/endpoint.h): `body` encoded from its record (NoBody: none),
  // the data decoded into Out (NoData: not at all); code 301 is errSignedOut(), another code
  // but 200 an error carrying a Refusal, and the service's failures as from call().
  template <class Out, class In = NoBody>
  base::Result<Out> request(const AcctEndpoint& ep, const std::string& token, const In& body = In{},
                            const base::CancelPtr& cancel = nullptr) const;

  // One exchange, without recovery.
  AcctResult attempt(bool cookies, std::string_view method, std::string_view path, const std::string& token,
                     const std::optional<wire::Json>& body, const base::CancelPtr& cancel = nullptr) const;

 private:
  mutable std::shared_mutex baseMu_;
  std::string base_;
  std::unique_ptr<httpc::Client> jc_;  // with the cookie store
  std::unique_ptr<httpc::Client> pc_;  // without
  mutable std::mutex refreshMu_;
  RefreshFn refresh_;
  base::CancelPtr stop_ = base::Cancel::make();
};

}  // namespace core
