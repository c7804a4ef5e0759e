#include "core/account/client.h"

#include "core/account/endpoint.h"

#include <mutex>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/memory.h"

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
  // Every answer of the service is an envelope in the body; a redirect could only send the
  // call (with its token) somewhere it was not meant to go, the client's own control port
  // included.
  o.maxRedirects = 0;
  return o;
}

// The reply's start for the error text: white space trimmed, at most 120 bytes.
std::string replyStart(std::string_view body) {
  size_t from = body.find_first_not_of(" \t\r\n\f\v");
  if (from == std::string_view::npos) return {};
  size_t to = body.find_last_not_of(" \t\r\n\f\v");
  return std::string(body.substr(from, std::min<size_t>(to - from + 1, 120)));
}

// Cuts every list inside `v` to `limit` entries; the number of entries dropped. Walked with a
// stack of its own: the value comes from outside.
size_t cutLists(wire::Json& v, size_t limit) {
  size_t cut = 0;
  std::vector<wire::Json*> todo{&v};
  while (!todo.empty()) {
    wire::Json* j = todo.back();
    todo.pop_back();
    if (j->is_array() && j->size() > limit) {
      cut += j->size() - limit;
      j->erase(j->begin() + static_cast<std::ptrdiff_t>(limit), j->end());
    }
    if (j->is_array() || j->is_object())
      for (auto& e : *j) todo.push_back(&e);
  }
  return cut;
}

}  // namespace

BASE_FIXED_ERROR(errSignedOut, "account: signed out")

AcctReply readAcctReply(int status, std::string_view body, std::string_view location) {
  AcctReply out;
  AcctResult& r = out.result;
  if (status >= 300 && status < 400) {
    r.badReply = true;
    r.err =
        base::errorf("bad backend response: %q (redirect to %q not followed)", replyStart(body), replyStart(location));
    return out;
  }
  auto parsed = wire::parse(body);
  ApiResp env;
  base::Error err = parsed ? base::Error() : parsed.error();
  if (parsed) {
    out.cut = cutLists(*parsed, kMaxAcctListEntries);
    err = wire::fromJson(*parsed, env);
  }
  if (err) {
    r.badReply = true;
    r.err = base::errorf("bad backend response: %q (%w)", replyStart(body), err);
    return out;
  }
  r.code = env.Code;
  r.msg = std::move(env.Msg);
  r.data = std::move(env.Data);
  return out;
}

std::string splitField(const wire::RawJson& data) {
  if (data.empty()) return {};
  auto j = wire::parse(data.text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("field");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

AcctClient::AcctClient(const std::string& apiURL)
    : base_(withSlash(apiURL)),
      jc_(std::make_unique<httpc::Client>(clientOptions(true))),
      pc_(std::make_unique<httpc::Client>(clientOptions(false))) {}

void AcctClient::setBase(const std::string& addr) {
  if (addr.empty()) return;
  std::unique_lock lock(baseMu_);
  base_ = withSlash(addr);
}

std::string AcctClient::currentBase() const {
  std::shared_lock lock(baseMu_);
  return base_;
}

void AcctClient::setRefresh(RefreshFn fn) {
  std::lock_guard lock(refreshMu_);
  refresh_ = std::move(fn);
}

AcctResult AcctClient::attempt(bool cookies, std::string_view method, std::string_view path, const std::string& token,
                               const std::optional<wire::Json>& body, const base::CancelPtr& cancel) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = currentBase() + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) req.body = wire::dump(*body);
  req.maxBody = kMaxAcctReply;
  req.keepPartialBody = true;  // a body cut short is decoded as far as it goes
  req.cancel = base::Cancel::childOf(stop_, cancel);
  auto res = (cookies ? jc_ : pc_)->perform(req);
  if (!res) {
    AcctResult out;
    out.err = res.error();
    return out;
  }
  auto location = res->headers.find("location");
  AcctReply reply =
      readAcctReply(res->status, res->body, location != res->headers.end() ? location->second : std::string_view());
  if (reply.cut > 0)
    base::logf("account service: %s %s: %d list entries over %d dropped", method, path, reply.cut, kMaxAcctListEntries);
  if (res->body.size() >= base::kReleaseAfterBytes) {
    res->body = {};
    base::releaseFreeMemory();  // what reading it cost is free again
  }
  return std::move(reply.result);
}

AcctResult AcctClient::call(bool cookies, std::string_view method, std::string_view path, const std::string& token,
                            const std::optional<wire::Json>& body, const base::CancelPtr& cancel) const {
  std::string startBase = currentBase();
  AcctResult first = attempt(cookies, method, path, token, body, cancel);
  // Only a failure to reach or talk to the service asks for another base address; a reply that
  // is not an envelope came from the service and would come again.
  if (!first.err || first.badReply || stop_->cancelled() || (cancel && cancel->cancelled())) return first;
  RefreshFn refresh;
  {
    std::lock_guard lock(refreshMu_);
    refresh = refresh_;
  }
  if (!refresh || !refresh(startBase)) return first;
  return attempt(cookies, method, path, token, body, cancel);
}

}  // namespace core
