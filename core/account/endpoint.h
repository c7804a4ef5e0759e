// Typed calls of the account service: a request record in, a data record out. The {code, msg,
// data} envelope is read here and nowhere else: code 200 gives the data, 301 one fixed error,
// any other code a refusal that carries the code and the input it names.
//
//   struct BindBody { std::string Code; ... jsonFields: "code" };
//   auto r = acct.request<wire::Json>({"POST", "user/bind_invite"}, token, BindBody{code}, cancel);
//   if (!r && r.error().is(errSignedOut())) ...            // the sign-in is no longer valid
//   if (auto* refused = refusalOf(r.error())) ...          // refused->code, refused->field; message: msg
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "core/account/client.h"

namespace core {

// One endpoint of the account service.
struct AcctEndpoint {
  std::string_view method = "GET";
  std::string path;      // relative to the base address; may hold a query
  bool cookies = false;  // the captcha, registration, sign-in and reset exchanges keep cookies
};

// A call that sends no body, or whose data is not wanted.
struct NoBody {};
struct NoData {};

// Code 301: the sign-in token is no longer valid (expired, or signed in elsewhere). The error of
// such a call wraps it (err.is(errSignedOut())) and carries its Refusal like any other code.
const base::Error& errSignedOut();

// Any code but 200: the service refused. The error's message is the envelope's "msg".
struct Refusal {
  int64_t code = 0;
  std::string field;  // splitField of the reply's data: the input the refusal concerns
};
// The refusal an error carries; nullptr when the service could not be reached or answered no
// envelope.
inline const Refusal* refusalOf(const base::Error& err) { return err.detail<Refusal>(); }

template <class Out, class In>
base::Result<Out> AcctClient::request(const AcctEndpoint& ep, const std::string& token, const In& body,
                                      const base::CancelPtr& cancel) const {
  std::optional<wire::Json> sent;
  if constexpr (!std::is_same_v<In, NoBody>) sent = wire::encodeValue(body);
  AcctResult r = call(ep.cookies, ep.method, ep.path, token, sent, cancel);
  if (r.err) return r.err;
  if (r.code != 200)
    return base::Error::withDetail(std::move(r.msg), Refusal{r.code, splitField(r.data)},
                                   r.code == 301 ? errSignedOut() : base::Error());
  Out out{};
  // Data that does not fit the record leaves it with what could be decoded: still a success.
  if constexpr (!std::is_same_v<Out, NoData>)
    if (!r.data.empty()) (void)wire::unmarshal(r.data.text, out);
  return out;
}

}  // namespace core
