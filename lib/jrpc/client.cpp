#include "lib/jrpc/client.h"

#include "lib/base/format.h"

namespace jrpc {

namespace {
// The broker's answers are short (the longest is a node list); a body past this is refused.
constexpr size_t kMaxReply = 8 << 20;
// How much of a refused answer's body an error shows.
constexpr size_t kShownBody = 256;

std::string shownBody(const std::string& body) {
  return body.size() <= kShownBody ? body : body.substr(0, kShownBody) + "…";
}
}  // namespace

Client::Client(std::string endpoint, std::chrono::milliseconds timeout) : endpoint_(std::move(endpoint)) {
  httpc::ClientOptions opts;
  opts.timeout = timeout;
  opts.tryHTTP2 = false;
  opts.maxRedirects = 0;  // the broker answers where it is asked; a redirect is an error
  hc_ = std::make_unique<httpc::Client>(opts);
}

base::Error Client::post(std::string_view method, std::string params, std::string* rawResult) {
  Request req;
  req.Method = std::string(method);
  req.Params.text = std::move(params);
  req.ID = ++idCounter_;

  httpc::Request hr;
  hr.method = "POST";
  hr.url = endpoint_;
  hr.headers = {{"Content-Type", "application/json"}};
  hr.body = wire::marshal(req);
  hr.cancel = cancel_;
  hr.maxBody = kMaxReply;
  httpc::FailKind kind{};
  auto res = hc_->perform(hr, &kind);
  if (!res) {
    // A request that cannot even be built is returned as it is; a failed exchange is wrapped.
    if (kind == httpc::FailKind::BadRequest) return res.error();
    return base::errorf("jrpc: %s: %w", method, res.error());
  }
  if (res->status != 200) return base::errorf("jrpc: %s: http %d: %s", method, res->status, shownBody(res->body));

  Response resp;
  if (auto err = wire::unmarshal(res->body, resp)) return base::errorf("jrpc: %s: bad response: %w", method, err);
  if (resp.Error) return base::Error::make(*resp.Error);
  if (rawResult) *rawResult = resp.Result.text == "null" ? std::string() : resp.Result.text;
  return {};
}

}  // namespace jrpc
