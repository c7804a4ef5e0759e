/*
 * Connects the page's sign-in and profile endpoints to the account service and keeps the stored
 * session in step with the outcome. Plain forwards are rows that acctEndpoint runs; login,
 * register, auth_config and logout have handlers of their own, because they chain calls or answer
 * OK even when a call fails. A successful sign-in ends in signIn, reset and logout end in
 * clearSession, and a password change drops just the token. Calls of the sign-in family go out
 * with an empty token, so a session already stored plays no part in them.
 */
#include "core/control/account_routes.h"

#include "core/control/account_reply.h"
#include "lib/base/log.h"

namespace core {

namespace {

// The page's requests, sent on as they are (keys in ascending order, as the service expects a
// dictionary); the members the page does not choose are set by the endpoint.
struct loginReq {
  std::string Captcha, Email, Password;
  std::string Platform;  // always "mac"
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("captcha", &loginReq::Captcha), wire::field("email", &loginReq::Email),
                      wire::field("password", &loginReq::Password), wire::field("platform", &loginReq::Platform)};
  }
};

// The sign-in right after a registration: no code.
struct autoLoginReq {
  std::string Email, Password;
  // A default, because acctRegisterHandler builds this record from e-mail and password alone and
  // leaves the third member out.
  std::string Platform = "mac";
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("email", &autoLoginReq::Email), wire::field("password", &autoLoginReq::Password),
                      wire::field("platform", &autoLoginReq::Platform)};
  }
};

// The page can send dist_code too, but acctRegisterHandler overwrites it before the call, so the
// page's value has no effect.
struct registerReq {
  std::string Captcha, DistCode, Email, Password;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("captcha", &registerReq::Captcha), wire::field("dist_code", &registerReq::DistCode),
                      wire::field("email", &registerReq::Email), wire::field("password", &registerReq::Password)};
  }
};

struct resetReq {
  std::string Captcha, Email, Password;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("captcha", &resetReq::Captcha), wire::field("email", &resetReq::Email),
                      wire::field("password", &resetReq::Password)};
  }
};

struct sendCaptchaReq {
  std::string Email;
  static constexpr auto jsonFields() { return std::tuple{wire::field("email", &sendCaptchaReq::Email)}; }
};

struct passwordReq {
  std::string NewPassword, Password;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("new_password", &passwordReq::NewPassword),
                      wire::field("password", &passwordReq::Password)};
  }
};

// The part of the login answer that is used; the e-mail stored beside the token comes from the
// page's request instead.
struct loginData {
  std::string Token;
  static constexpr auto jsonFields() { return std::tuple{wire::field("token", &loginData::Token)}; }
};

// Both members start as false, so a default-constructed record is the all-off fallback of
// acctAuthConfigHandler.
struct authConfig {
  bool EmailVerify = false;
  bool LoginEmailVerify = false;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("email_verify", &authConfig::EmailVerify),
                      wire::field("login_email_verify", &authConfig::LoginEmailVerify)};
  }
};

// The sign-in family: no sign-in needed, the cookie store kept, the service's message naming the
// input it concerns, the page's whole body read as JSON.
constexpr AcctRules kSignInRules{On301::AsFailure, true};
// Returns a row without an answer function; the caller adds one before passing the row to
// acctEndpoint. SignIn::None skips the signed-out check and sends an empty token, and a body limit
// of 0 selects req.decodeBody instead of decodeFirst.
template <class In, class Out = wire::Json>
AcctRow<In, Out> signInFamily(std::string path) {
  AcctRow<In, Out> row;
  row.call = {"POST", std::move(path), true};
  row.signIn = SignIn::None;
  row.rules = kSignInRules;
  row.bodyLimit = 0;
  return row;
}

// Token and e-mail go into one change call rather than two, so that the pair is updated together.
void signIn(ConfigStore& config, const std::string& token, const std::string& email) {
  config.change([&](Config& c) {
    c.APIToken = token;
    c.APIEmail = email;
  });
}

// Signed in at once, then the profile for the page (its outcome is not needed).
void acctLoginHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  loginReq body;
  (void)req.decodeBody(body);
  // The decode result above is dropped; a body that leaves either text empty is refused here,
  // before the service is asked.
  if (body.Email.empty() || body.Password.empty()) return acctFail(rep, "邮箱或密码不能为空");
  // Set after decoding, so that a platform in the page's body cannot replace it.
  body.Platform = "mac";
  auto login = d.acct.request<loginData>({"POST", "login", true}, "", body, req.hangUp());
  // The empty token is harmless to pass: kSignInRules treats 301 as a plain failure, so
  // writeAcctFailure does not reach the clearing step that would use it.
  if (!login) return writeAcctFailure(d.config, rep, login.error(), kSignInRules, "");
  // Uses the fresh token straight from the login answer, since the store receives it only on the
  // next line. A failed profile call does not undo the sign-in: the page then gets a default
  // BackendUser, with id 0 and empty texts.
  auto user = d.acct.request<BackendUser>({"GET", "user/info"}, login->Token, NoBody{}, req.hangUp());
  signIn(d.config, login->Token, body.Email);
  acctOK(rep, toJson({{"user", wire::encodeValue(user ? *user : BackendUser{})}}));
}

// Registered, then signed in at once when that works; a failure of the sign-in only means the
// user signs in by hand.
void acctRegisterHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  registerReq body;
  (void)req.decodeBody(body);
  body.DistCode = d.distCode;
  auto made = d.acct.request<NoData>({"POST", "register", true}, "", body, req.hangUp());
  // A failed registration ends here, so neither the login call nor signIn runs for an account that
  // was not made.
  if (!made) return writeAcctFailure(d.config, rep, made.error(), kSignInRules, "");
  auto login = d.acct.request<loginData>({"POST", "login"}, "", autoLoginReq{body.Email, body.Password}, req.hangUp());
  // When the login fails the configuration stays untouched, and the reply is still OK with
  // auto_login false.
  if (login) signIn(d.config, login->Token, body.Email);
  acctOK(rep, toJson({{"auto_login", static_cast<bool>(login)}}));
}

// Any answer but a success counts as "everything off".
void acctAuthConfigHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  auto cfg = d.acct.request<authConfig>({"GET", "auth_config"}, "", NoBody{}, req.hangUp());
  if (!cfg) base::logf("auth config: falling back to all-off (%v)", cfg.error());
  // A failed call still gives an OK reply with both flags false; the failure shows in the log, not
  // on the page.
  authConfig shown = cfg ? *cfg : authConfig{};
  acctOK(rep, toJson({{"email_verify", shown.EmailVerify}, {"login_email_verify", shown.LoginEmailVerify}}));
}

// Signed out here whatever the service says.
void acctLogoutHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  // Read before clearSession, because the logout call needs the token that clearing removes. With
  // no token stored the service is not asked.
  std::string token = d.config.current().APIToken;
  if (!token.empty()) (void)d.acct.request<NoData>({"GET", "logout"}, token, NoBody{}, req.hangUp());
  clearSession(d.config);
  acctOK(rep, wire::Json());
}

}  // namespace

// The handlers outlive this call, so they capture d by value. That copies distCode, but config and
// acct stay references, and both objects must outlive the router.
void registerAccountRoutes(Router& r, const AccountDeps& d) {
  AcctCtx ctx{d.config, d.acct};
  r.postAccount("/v1/acct/login", [d](const Request& q, Reply& p) { acctLoginHandler(d, q, p); });
  r.postAccount("/v1/acct/register", [d](const Request& q, Reply& p) { acctRegisterHandler(d, q, p); });
  // Each pair is the page's path and the service's. The first differs in name as well: the page's
  // send_captcha asks for send_reset_captcha.
  for (auto [local, remote] : {std::pair{"/v1/acct/send_captcha", "send_reset_captcha"},
                               std::pair{"/v1/acct/send_register_captcha", "send_register_captcha"},
                               std::pair{"/v1/acct/send_login_captcha", "send_login_captcha"}}) {
    auto row = signInFamily<sendCaptchaReq>(remote);
    // The service's data is dropped; the page gets a fixed object once the call has succeeded.
    row.answer = [](wire::Json&, const sendCaptchaReq&, const AcctCallSite&) { return toJson({{"sent", true}}); };
    r.postAccount(local, acctEndpoint(ctx, row));
  }
  auto reset = signInFamily<resetReq>("reset");
  // Runs only after the service accepted the reset, since acctEndpoint returns earlier on a
  // failure. It captures the store's address because the reference d ends with this function.
  reset.answer = [config = &d.config](wire::Json&, const resetReq&, const AcctCallSite&) {
    clearSession(*config);
    return toJson({{"auto_login", false}});
  };
  r.postAccount("/v1/acct/reset", acctEndpoint(ctx, reset));
  r.anyAccount("/v1/acct/auth_config", [d](const Request& q, Reply& p) { acctAuthConfigHandler(d, q, p); });
  r.postAccount("/v1/acct/logout", [d](const Request& q, Reply& p) { acctLogoutHandler(d, q, p); });
  // signIn keeps its default, Required, so without a stored token the page is told so and no call
  // is made. A 301 here clears the stored session.
  r.anyAccount("/v1/acct/me",
               acctEndpoint(ctx, AcctRow<NoBody, BackendUser>{
                                     .call = {"GET", "user/info"},
                                     .rules = {On301::ClearSession, false},
                                     .answer = [](BackendUser& user, const NoBody&, const AcctCallSite&) {
                                       return toJson({{"user", wire::encodeValue(user)}});
                                     }}));
  // The new password signs in anew; the e-mail stays to fill in the sign-in form.
  r.postAccount("/v1/acct/password",
                acctEndpoint(ctx, AcctRow<passwordReq>{.call = {"POST", "user/password"},
                                                       .rules = {On301::MessageOnly, true},
                                                       .bodyLimit = 0,
                                                       .answer = [config = &d.config](wire::Json&, const passwordReq&,
                                                                                      const AcctCallSite& at) {
                                                         // Clears the token only if it is still the one the
                                                         // call was made with. If the call went out with
                                                         // token A and a new sign-in stored B meanwhile, B
                                                         // stays.
                                                         config->change([&](Config& c) {
                                                           if (c.APIToken == at.token) c.APIToken.clear();
                                                         });
                                                         return toJson({{"auto_logout", true}});
                                                       }}));
}

}  // namespace core
