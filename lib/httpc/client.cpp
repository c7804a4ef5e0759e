#include "lib/httpc/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/redact.h"

namespace httpc {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobal() {
  static CurlGlobal once;
  (void)once;
}

struct Transfer {
  Response* resp;
  size_t maxBody;
  bool tooLarge = false;
  const std::atomic<bool>* cancel;
  const std::function<bool()>* cancelWhen;
  bool cancelled = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->maxBody && t->resp->body.size() + n > t->maxBody) {
    t->tooLarge = true;
    t->resp->body.append(data, t->maxBody - t->resp->body.size());  // what fits, for keepPartialBody
    return 0;  // aborts the transfer
  }
  t->resp->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect): start over
    t->resp->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
  value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
  t->resp->headers[name] = value;
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->cancel && t->cancel->load()) || (t->cancelWhen && *t->cancelWhen && (*t->cancelWhen)())) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

void lockShare(CURL*, curl_lock_data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)->lock();
}
void unlockShare(CURL*, curl_lock_data, void* user) { static_cast<std::mutex*>(user)->unlock(); }

}  // namespace

void prepare() { ensureGlobal(); }

struct Client::Impl {
  std::mutex poolMu;
  std::vector<CURL*> idle;  // easy handles keep their connections open for reuse
  std::mutex shareMu;
  CURLSH* share = nullptr;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  CURL* take() {
    std::lock_guard lock(poolMu);
    if (idle.empty()) return curl_easy_init();
    CURL* h = idle.back();
    idle.pop_back();
    return h;
  }
  void give(CURL* h) {
    std::lock_guard lock(poolMu);
    if (idle.size() < 4) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  ensureGlobal();
  if (opts_.cookies) {
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, &impl_->shareMu);
  }
}

Client::~Client() = default;

std::string methodTitle(const std::string& method) {
  std::string out = method;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

base::Result<Response> Client::perform(const Request& req, FailKind* kind) const {
  FailInfo info;
  auto res = perform(req, info);
  if (!res && kind) *kind = info.kind;
  return res;
}

base::Result<Response> Client::perform(const Request& req, FailInfo& info) const {
  long status = 0;
  auto fail = [&](FailKind k, const std::string& cause) -> base::Result<Response> {
    info.kind = k;
    info.status = static_cast<int>(status);
    info.cause = cause;
    // Error texts end up in logs and replies: the URL is shown without its password.
    return base::errorf("%s %q: %s", methodTitle(req.method), base::redactedURL(req.url), cause);
  };
  CURL* h = impl_->take();
  if (!h) return fail(FailKind::Transport, "cannot create transfer");
  curl_easy_reset(h);

  Response resp;
  Transfer t{&resp, req.maxBody, false, req.cancel, &req.cancelWhen};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip and friends, decoded for us
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts_.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
  }
  auto timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (opts_.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  if (opts_.tryHTTP2) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (!opts_.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  switch (opts_.proxyMode) {
    case ProxyMode::Environment: break;
    case ProxyMode::None: curl_easy_setopt(h, CURLOPT_PROXY, ""); break;
    case ProxyMode::Explicit: curl_easy_setopt(h, CURLOPT_PROXY, opts_.proxy.c_str()); break;
  }
  if (opts_.skipTLSVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (impl_->share) {
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // turn the cookie engine on, in memory only
  }
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effectiveURL = eff;
  if (impl_->share) {
    // Each request adds "" to the handle's list of cookie files, a list that outlives a reset and
    // would leak: clear it while the share is still attached, so the shared cookies stay.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
  }
  curl_slist_free_all(headers);
  impl_->give(h);

  if (rc != CURLE_OK && req.keepPartialBody && status > 0 && !t.cancelled) {
    // The head had arrived: what the body held so far is the answer.
    resp.status = static_cast<int>(status);
    resp.truncated = true;
    return resp;
  }
  if (rc != CURLE_OK) {
    if (t.tooLarge) return fail(FailKind::BodyTooLarge, "response body too large");
    if (t.cancelled) return fail(FailKind::Cancelled, "context canceled");
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(FailKind::Timeout, "timeout: " + detail);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return fail(FailKind::BadRequest, detail);
    return fail(FailKind::Transport, detail);
  }
  resp.status = static_cast<int>(status);
  return resp;
}

base::Result<Response> Client::get(const std::string& url) const {
  Request req;
  req.url = url;
  return perform(req);
}

}  // namespace httpc
