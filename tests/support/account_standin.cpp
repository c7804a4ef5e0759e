/*
 * Runs the core of a fake account service: accounts, e-mail codes, tokens, a log of calls and
 * replies forced by tests. The constructor has each area put its handlers into one route table and
 * then starts the server. Requests go through handle, which builds an AccountCall, logs it, and
 * answers with a forced reply, the route's handler or a 404. One non-recursive mutex guards the
 * shared state, so handle releases it before running a handler, and handlers take it only after
 * requireSignIn, which locks it too.
 */
#include "tests/support/account_standin.h"
#include "tests/support/account_standin_parts.h"

#include <random>

#include "tests/support/http_query.h"

namespace testsupport {

namespace {

using standin::text;

// "sid=VALUE" out of a Cookie header.
std::string sessionCookie(const std::string& cookie) {
  // In "a=1; sid=s5; b=2" the match is at 5 and the semicolon at 11, so two characters are taken
  // from position 9: "s5". With no semicolon after it, the value runs to the end of the header.
  auto at = cookie.find("sid=");
  if (at == std::string::npos) return {};
  auto end = cookie.find(';', at);
  return cookie.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

wire::Json userJson(const StandinUser& u) {
  return wire::Json{{"id", u.id},
                    {"email", u.email},
                    {"nickname", u.nickname},
                    {"expire_time", u.expireTime},
                    {"is_vip", u.isVIP},
                    {"balance", u.balance},
                    {"expire_time_vip", u.expireTimeVIP},
                    {"has_time", u.hasTime},
                    {"checked_today", u.checkedToday},
                    {"invite_bound", u.inviteBound},
                    {"first_discount", u.firstDiscount},
                    {"first_discount_set", u.firstDiscountSet}};
}

using standin::fieldFailure;

}  // namespace

AccountStandin::AccountStandin(const std::string& listenAddr) {
  installAuth();
  installPresence();
  installConfigDocument();
  installNodes();
  installShop();
  installMember();
  // The server comes after the routes because a request may arrive as soon as it listens, and it
  // would get a 404 from a half-filled table.
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handle(r); }, listenAddr);
}

AccountStandin::~AccountStandin() { server_.reset(); }

HttpReply AccountStandin::envelope(int code, const std::string& msg, const wire::Json& data) {
  wire::Json env{{"code", code}, {"msg", msg}};
  // Null data leaves the member out altogether, so ok() sends just code and msg, while an empty
  // object is still sent as "data".
  if (!data.is_null()) env["data"] = data;
  return jsonReply(wire::dump(env));
}

StandinUser& AccountStandin::addUser(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  StandinUser& u = users_[email];
  u.id = nextUserID_++;
  u.email = email;
  u.password = password;
  u.nickname = email.substr(0, email.find('@'));
  u.inviteCode = "INV" + std::to_string(u.id);
  return u;
}

// The change runs with mu_ held, so it must not call back into a method that locks.
void AccountStandin::updateUser(const std::string& email, const std::function<void(StandinUser&)>& change) {
  std::lock_guard lock(mu_);
  if (auto it = users_.find(email); it != users_.end()) change(it->second);
}

std::optional<StandinUser> AccountStandin::user(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

void AccountStandin::setVerification(bool registerNeedsCode, bool loginNeedsCode) {
  std::lock_guard lock(mu_);
  registerNeedsCode_ = registerNeedsCode;
  loginNeedsCode_ = loginNeedsCode;
}

std::string AccountStandin::codeSentTo(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  return it == codes_.end() ? std::string() : it->second.first;
}

void AccountStandin::setTokenTTL(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  tokenTTL_ = ttl;
}

void AccountStandin::signInElsewhere(const std::string& email) {
  std::lock_guard lock(mu_);
  // Revoked tokens stay in the map, because requireSignIn tells a revoked token (301) from an
  // unknown one (401) by finding its entry.
  for (auto& [t, tok] : tokens_)
    if (tok.email == email) tok.revoked = true;
}

std::string AccountStandin::tokenOf(const std::string& email) const {
  std::lock_guard lock(mu_);
  for (const auto& [t, tok] : tokens_)
    if (tok.email == email && !tok.revoked && tok.expires > std::chrono::steady_clock::now()) return t;
  return {};
}

std::optional<std::string> AccountStandin::emailOfToken(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.revoked || it->second.expires <= std::chrono::steady_clock::now())
    return std::nullopt;
  return it->second.email;
}

// Counts requests that got a forced reply or a 404 as well, because handle logs a call before it
// looks for either.
int AccountStandin::calls(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = log_.find(path);
  return it == log_.end() ? 0 : static_cast<int>(it->second.size());
}

std::optional<AccountCall> AccountStandin::lastCall(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = log_.find(path);
  if (it == log_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<AccountCall> AccountStandin::callsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = log_.find(path);
  return it == log_.end() ? std::vector<AccountCall>{} : it->second;
}

void AccountStandin::setFault(const std::string& path, std::optional<HttpReply> reply) {
  std::lock_guard lock(mu_);
  if (reply)
    faults_[path] = *reply;
  else
    faults_.erase(path);
}

void AccountStandin::route(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(h);
}

// Locks mu_ itself, so a handler must call it before taking the lock. The e-mail is written only
// on success. A token that is both revoked and expired is reported as revoked.
std::optional<HttpReply> AccountStandin::requireSignIn(const AccountCall& call, std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(call.token);
  if (call.token.empty() || it == tokens_.end()) return envelope(401, "请先登录");
  if (it->second.revoked) return envelope(301, "账号已在其他设备登录");
  if (it->second.expires <= std::chrono::steady_clock::now()) return envelope(301, "登录已过期");
  email = it->second.email;
  return std::nullopt;
}

HttpReply AccountStandin::handle(const HttpRequest& req) {
  static const std::string prefix = "/api/";
  // Payment pages lie outside "/api/", so they are neither logged nor open to forced replies. Due
  // orders are settled first, so the page shows their current state, and the lock is released
  // before payPage runs.
  if (req.path.rfind("/pay/", 0) == 0) {
    {
      std::lock_guard lock(mu_);
      settleDueLocked();
    }
    return payPage(req);
  }
  if (req.path.rfind(prefix, 0) != 0) return textReply(404, "not found");
  AccountCall call;
  call.method = req.method;
  call.path = req.path.substr(prefix.size());
  call.query = queryMembers(req.target);
  // A body that is not JSON leaves call.body null; the call is still logged and routed.
  if (!req.body.empty()) {
    auto parsed = wire::parse(req.body);
    if (parsed) call.body = *parsed;
  }
  // Another scheme than Bearer leaves the token empty, which requireSignIn answers with 401. The 7
  // is the length of "Bearer " with its space.
  if (auto it = req.headers.find("authorization"); it != req.headers.end() && it->second.rfind("Bearer ", 0) == 0)
    call.token = it->second.substr(7);
  if (auto it = req.headers.find("cookie"); it != req.headers.end()) call.cookie = it->second;

  Handler h;
  {
    // Settling comes first so that the handler sees orders that have just fallen due as paid.
    // Logging comes before the forced reply, so a test can count calls it made fail, and a forced
    // reply works even for a path without a route.
    std::lock_guard lock(mu_);
    settleDueLocked();
    log_[call.path].push_back(call);
    if (auto f = faults_.find(call.path); f != faults_.end()) return f->second;
    auto r = routes_.find(call.path);
    if (r == routes_.end()) return envelope(404, "接口不存在");
    // The handler is copied out and called after the lock ends, since handlers lock mu_ themselves
    // and would deadlock under it.
    h = r->second;
  }
  return h(call);
}

void AccountStandin::installAuth() {
  // The three captcha paths share this and one code per address, so a newer code replaces the
  // earlier one whichever path asked for it.
  auto sendCode = [this](const AccountCall& c) {
    std::string email = text(c.body, "email");
    if (email.empty()) return fieldFailure(422, "请输入邮箱", "email");
    std::lock_guard lock(mu_);
    std::string sid = sessionCookie(c.cookie);
    HttpReply rep = ok(wire::Json{{"sent", true}});
    // A client that already has a session keeps it; only a new one is sent a cookie.
    if (sid.empty()) {
      sid = "s" + std::to_string(nextSession_++);
      rep.headers.emplace_back("Set-Cookie", "sid=" + sid + "; Path=/; HttpOnly");
    }
    // The remainder is below 900000, so the code has six digits. For a first request without a
    // cookie from a 15-character address, nextSession_ is now 2: 15838 + 1570935 = 1586773, the
    // remainder is 686773, and the code is 786773. Asking again before another session starts
    // gives the same code.
    std::string code = std::to_string(100000 + (nextSession_ * 7919 + email.size() * 104729) % 900000);
    codes_[email] = {code, sid};
    return rep;
  };
  // The code must have been sent to this address within the same cookie session.
  auto codeMatches = [this](const AccountCall& c, const std::string& email) {
    // Reads codes_ without locking, so the caller must hold mu_.
    auto it = codes_.find(email);
    return it != codes_.end() && it->second.first == text(c.body, "captcha") &&
           it->second.second == sessionCookie(c.cookie);
  };

  route("send_register_captcha", sendCode);
  route("send_login_captcha", sendCode);
  route("send_reset_captcha", sendCode);

  route("auth_config", [this](const AccountCall&) {
    std::lock_guard lock(mu_);
    return ok(wire::Json{{"email_verify", registerNeedsCode_}, {"login_email_verify", loginNeedsCode_}});
  });

  route("register", [this, codeMatches](const AccountCall& c) {
    std::string email = text(c.body, "email"), password = text(c.body, "password");
    if (email.find('@') == std::string::npos) return fieldFailure(422, "邮箱格式不正确", "email");
    if (password.size() < 6) return fieldFailure(422, "密码至少 6 位", "password");
    {
      // The block ends the lock before addUser, which takes it again.
      std::lock_guard lock(mu_);
      if (users_.count(email)) return fieldFailure(422, "该邮箱已注册", "email");
      if (registerNeedsCode_ && !codeMatches(c, email)) return fieldFailure(422, "验证码错误", "captcha");
    }
    addUser(email, password);
    return ok(wire::Json::object());
  });

  route("login", [this, codeMatches](const AccountCall& c) {
    std::string email = text(c.body, "email"), password = text(c.body, "password");
    std::lock_guard lock(mu_);
    auto it = users_.find(email);
    if (it == users_.end() || it->second.password != password) return fieldFailure(422, "邮箱或密码错误", "password");
    if (loginNeedsCode_ && !codeMatches(c, email)) return fieldFailure(422, "验证码错误", "captcha");
    // One device at a time: a new sign-in revokes the account's earlier tokens.
    for (auto& [t, tok] : tokens_)
      if (tok.email == email) tok.revoked = true;
    // The counter keeps tokens distinct within one run, and the random part makes them differ
    // between runs.
    std::string token = "tok" + std::to_string(nextToken_++) + "-" + std::to_string(std::random_device{}());
    tokens_[token] = Token{email, std::chrono::steady_clock::now() + tokenTTL_, false};
    return ok(wire::Json{{"token", token}});
  });

  route("reset", [this, codeMatches](const AccountCall& c) {
    std::string email = text(c.body, "email");
    std::lock_guard lock(mu_);
    auto it = users_.find(email);
    if (it == users_.end()) return fieldFailure(422, "该邮箱未注册", "email");
    // A reset demands a code whatever setVerification says; its flags cover only register and
    // login.
    if (!codeMatches(c, email)) return fieldFailure(422, "验证码错误", "captcha");
    if (text(c.body, "password").size() < 6) return fieldFailure(422, "密码至少 6 位", "password");
    it->second.password = text(c.body, "password");
    for (auto& [t, tok] : tokens_)
      if (tok.email == email) tok.revoked = true;
    return ok(wire::Json::object());
  });

  route("logout", [this](const AccountCall& c) {
    std::lock_guard lock(mu_);
    // An unknown token is still answered with ok, so signing out twice does no harm. Using the
    // token later gets 301.
    if (auto it = tokens_.find(c.token); it != tokens_.end()) it->second.revoked = true;
    return ok();
  });

  route("user/info", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    // A token is issued only for an existing account and accounts are not removed here, so at()
    // finds the entry.
    return ok(userJson(users_.at(email)));
  });

  route("user/password", [this](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    auto& u = users_.at(email);
    if (text(c.body, "password") != u.password) return fieldFailure(422, "原密码错误", "password");
    if (text(c.body, "new_password").size() < 6) return fieldFailure(422, "新密码至少 6 位", "new_password");
    u.password = text(c.body, "new_password");
    // This includes the token that made the request, so the client has to sign in again with the
    // new password.
    for (auto& [t, tok] : tokens_)
      if (tok.email == email) tok.revoked = true;
    return ok(wire::Json::object());
  });
}

}  // namespace testsupport
