#include "core/control/account_routes.h"

#include "core/control/account_reply.h"
#include "lib/base/log.h"

namespace core {

namespace {

struct loginReq {
  std::string Email, Password, Captcha;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("email", &loginReq::Email), wire::field("password", &loginReq::Password),
                      wire::field("captcha", &loginReq::Captcha)};
  }
};
using registerReq = loginReq;

struct resetReq {
  std::string Email, Captcha, Password;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("email", &resetReq::Email), wire::field("captcha", &resetReq::Captcha),
                      wire::field("password", &resetReq::Password)};
  }
};

struct sendCaptchaReq {
  std::string Email;
  static constexpr auto jsonFields() { return std::tuple{wire::field("email", &sendCaptchaReq::Email)}; }
};

struct passwordReq {
  std::string Password, NewPassword;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("password", &passwordReq::Password),
                      wire::field("new_password", &passwordReq::NewPassword)};
  }
};

struct loginData {
  std::string Token;
  static constexpr auto jsonFields() { return std::tuple{wire::field("token", &loginData::Token)}; }
};

struct authConfig {
  bool EmailVerify = false;
  bool LoginEmailVerify = false;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("email_verify", &authConfig::EmailVerify),
                      wire::field("login_email_verify", &authConfig::LoginEmailVerify)};
  }
};

// A missing or malformed body leaves the request's members empty.
template <class T>
T decode(const Request& req) {
  T body;
  (void)req.decodeBody(body);
  return body;
}

// Failures of the sign-in family: the service's message, naming the input it concerns.
constexpr AcctRules kSignInRules{On301::AsFailure, true};

void signIn(ConfigStore& config, const std::string& token, const std::string& email) {
  config.change([&](Config& c) {
    c.APIToken = token;
    c.APIEmail = email;
  });
}

void acctLoginHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  auto body = decode<loginReq>(req);
  if (body.Email.empty() || body.Password.empty()) return acctFail(rep, "邮箱或密码不能为空");
  loginData data;
  auto r = d.acct.call(
      true, "POST", "login", "",
      toJson({{"captcha", body.Captcha}, {"email", body.Email}, {"password", body.Password}, {"platform", "mac"}}),
      data, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kSignInRules, "")) return;
  backendUser user;
  (void)d.acct.call(false, "GET", "user/info", data.Token, std::nullopt, user,
                    req.hangUp);  // its outcome is not needed
  signIn(d.config, data.Token, body.Email);
  acctOK(rep, toJson({{"user", wire::encodeValue(user)}}));
}

void acctRegisterHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  auto body = decode<registerReq>(req);
  auto r = d.acct.call(
      true, "POST", "register", "",
      toJson(
          {{"captcha", body.Captcha}, {"dist_code", d.distCode}, {"email", body.Email}, {"password", body.Password}}),
      req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kSignInRules, "")) return;
  // Signed in at once; a failure here only means the user signs in by hand.
  loginData data;
  auto login =
      d.acct.call(false, "POST", "login", "",
                  toJson({{"email", body.Email}, {"password", body.Password}, {"platform", "mac"}}), data, req.hangUp);
  bool autoLogin = login.ok();
  if (autoLogin) signIn(d.config, data.Token, body.Email);
  acctOK(rep, toJson({{"auto_login", autoLogin}}));
}

void sendCaptcha(const AccountDeps& d, const Request& req, Reply& rep, std::string_view path) {
  auto body = decode<sendCaptchaReq>(req);
  auto r = d.acct.call(true, "POST", path, "", toJson({{"email", body.Email}}), req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kSignInRules, "")) return;
  acctOK(rep, toJson({{"sent", true}}));
}

void acctResetHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  auto body = decode<resetReq>(req);
  auto r =
      d.acct.call(true, "POST", "reset", "",
                  toJson({{"captcha", body.Captcha}, {"email", body.Email}, {"password", body.Password}}), req.hangUp);
  if (writeAcctFailure(d.config, rep, r, kSignInRules, "")) return;
  clearSession(d.config);
  acctOK(rep, toJson({{"auto_login", false}}));
}

void acctAuthConfigHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  authConfig cfg;
  auto r = d.acct.call(false, "GET", "auth_config", "", std::nullopt, cfg, req.hangUp);
  if (!r.ok()) {
    base::logf("auth config: falling back to all-off (err=%v code=%d msg=%s)", r.err, r.code, r.msg);
    cfg = authConfig{};
  }
  acctOK(rep, toJson({{"email_verify", cfg.EmailVerify}, {"login_email_verify", cfg.LoginEmailVerify}}));
}

void acctLogoutHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (!token.empty())
    (void)d.acct.call(false, "GET", "logout", token, std::nullopt, req.hangUp);  // signed out here whatever it says
  clearSession(d.config);
  acctOK(rep, wire::Json());
}

void acctMeHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  backendUser user;
  auto r = d.acct.call(false, "GET", "user/info", token, std::nullopt, user, req.hangUp);
  if (writeAcctFailure(d.config, rep, r, AcctRules{On301::ClearSession, false}, token)) return;
  acctOK(rep, toJson({{"user", wire::encodeValue(user)}}));
}

void acctPasswordHandler(const AccountDeps& d, const Request& req, Reply& rep) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) return acctFail(rep, kNotSignedIn);
  auto body = decode<passwordReq>(req);
  auto r = d.acct.call(false, "POST", "user/password", token,
                       toJson({{"new_password", body.NewPassword}, {"password", body.Password}}), req.hangUp);
  if (writeAcctFailure(d.config, rep, r, AcctRules{On301::MessageOnly, true}, token)) return;
  // The new password signs in anew; the e-mail stays to fill in the sign-in form.
  d.config.change([&](Config& c) {
    if (c.APIToken == token) c.APIToken.clear();
  });
  acctOK(rep, toJson({{"auto_logout", true}}));
}

}  // namespace

void registerAccountRoutes(Router& r, const AccountDeps& d) {
  r.postAccount("/v1/acct/login", [d](const Request& q, Reply& p) { acctLoginHandler(d, q, p); });
  r.postAccount("/v1/acct/register", [d](const Request& q, Reply& p) { acctRegisterHandler(d, q, p); });
  r.postAccount("/v1/acct/send_captcha",
                [d](const Request& q, Reply& p) { sendCaptcha(d, q, p, "send_reset_captcha"); });
  r.postAccount("/v1/acct/send_register_captcha",
                [d](const Request& q, Reply& p) { sendCaptcha(d, q, p, "send_register_captcha"); });
  r.postAccount("/v1/acct/send_login_captcha",
                [d](const Request& q, Reply& p) { sendCaptcha(d, q, p, "send_login_captcha"); });
  r.postAccount("/v1/acct/reset", [d](const Request& q, Reply& p) { acctResetHandler(d, q, p); });
  r.anyAccount("/v1/acct/auth_config", [d](const Request& q, Reply& p) { acctAuthConfigHandler(d, q, p); });
  r.postAccount("/v1/acct/logout", [d](const Request& q, Reply& p) { acctLogoutHandler(d, q, p); });
  r.anyAccount("/v1/acct/me", [d](const Request& q, Reply& p) { acctMeHandler(d, q, p); });
  r.postAccount("/v1/acct/password", [d](const Request& q, Reply& p) { acctPasswordHandler(d, q, p); });
}

}  // namespace core
