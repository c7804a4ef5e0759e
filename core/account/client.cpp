#include "core/account/client.h"

#include <mutex>

#include "lib/base/format.h"

namespace core {

using namespace std::chrono_literals;

namespace {

std::string withSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

httpc::ClientOptions clientOptions(bool cookies) {
  httpc::ClientOptions o;
  o.timeout = 20s;  // the whole exchange, reading the reply included
  o.cookies = cookies;
  return o;
}

// The reply's start for the error text: white space trimmed, at most 120 bytes.
std::string replyStart(const std::string& body) {
  size_t from = body.find_first_not_of(" \t\r\n\f\v");
  if (from == std::string::npos) return {};
  size_t to = body.find_last_not_of(" \t\r\n\f\v");
  return body.substr(from, std::min<size_t>(to - from + 1, 120));
}

}  // namespace

std::string splitField(const wire::RawJson& data) {
  if (data.empty()) return {};
  auto j = wire::parse(data.text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("field");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

acctClient::acctClient(const std::string& apiURL)
    : base_(withSlash(apiURL)),
      jc_(std::make_unique<httpc::Client>(clientOptions(true))),
      pc_(std::make_unique<httpc::Client>(clientOptions(false))) {}

void acctClient::setBase(const std::string& addr) {
  if (addr.empty()) return;
  std::unique_lock lock(baseMu_);
  base_ = withSlash(addr);
}

std::string acctClient::currentBase() const {
  std::shared_lock lock(baseMu_);
  return base_;
}

void acctClient::setRefresh(RefreshFn fn) {
  std::lock_guard lock(refreshMu_);
  refresh_ = std::move(fn);
}

AcctResult acctClient::attempt(bool cookies, std::string_view method, std::string_view path, const std::string& token,
                               const std::optional<wire::Json>& body) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = currentBase() + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) req.body = wire::dump(*body);
  req.maxBody = kMaxAcctReply;
  req.keepPartialBody = true;  // a body cut short is decoded as far as it goes
  req.cancelWhen = [this] { return stopped_.load(); };
  AcctResult out;
  auto res = (cookies ? jc_ : pc_)->perform(req);
  if (!res) {
    out.err = res.error();
    return out;
  }
  apiResp env;
  if (auto err = wire::unmarshal(res->body, env)) {
    out.badReply = true;
    out.err = base::errorf("bad backend response: %q (%w)", replyStart(res->body), err);
    return out;
  }
  out.code = env.Code;
  out.msg = std::move(env.Msg);
  out.data = std::move(env.Data);
  return out;
}

AcctResult acctClient::call(bool cookies, std::string_view method, std::string_view path, const std::string& token,
                            const std::optional<wire::Json>& body) const {
  std::string startBase = currentBase();
  AcctResult first = attempt(cookies, method, path, token, body);
  // Only a failure to reach or talk to the service asks for another base address; a reply that
  // is not an envelope came from the service and would come again.
  if (!first.err || first.badReply || stopped_.load()) return first;
  RefreshFn refresh;
  {
    std::lock_guard lock(refreshMu_);
    refresh = refresh_;
  }
  if (!refresh || !refresh(startBase)) return first;
  return attempt(cookies, method, path, token, body);
}

}  // namespace core
