#include "lib/httpc/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

void lockShare(CURL*, curl_lock_data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)->lock();
}
void unlockShare(CURL*, curl_lock_data, void* user) { static_cast<std::mutex*>(user)->unlock(); }

}  // namespace

void prepare() { ensureGlobal(); }

// One transfer's handles: the easy handle and the multi handle that drives it (and keeps its
// connections for reuse), so a waiting transfer can be woken from another thread.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct Client::Impl {
  std::mutex poolMu;
  std::vector<Handle> idle;
  std::mutex shareMu;
  CURLSH* share = nullptr;
  // Loading the HTTP library costs a few milliseconds: a client made at start-up leaves it to
  // its first request.
  std::once_flag ready;

  void prepare(bool cookies) {
    std::call_once(ready, [&] {
      ensureGlobal();
      if (!cookies) return;
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
      curl_share_setopt(share, CURLSHOPT_USERDATA, &shareMu);
    });
  }

  ~Impl() {
    for (Handle& h : idle) drop(h);
    if (share) curl_share_cleanup(share);
  }

  static void drop(Handle& h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
  }

  Handle take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      drop(h);
      return {};
    }
    return h;
  }
  void give(Handle h) {
    std::lock_guard lock(poolMu);
    if (idle.size() < 4) {
      idle.push_back(h);
      return;
    }
    drop(h);
  }
};

namespace {

// Runs the transfer on its multi handle until it ends or the token is cancelled; the outcome is
// libcurl's result code.
CURLcode runTransfer(Handle h, Transfer& t, base::Cancel* cancel) {
  base::Cancel::Hook wake;
  if (cancel) wake = cancel->onCancel([multi = h.multi] { curl_multi_wakeup(multi); });
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
  } else {
    for (;;) {
      if (cancel && cancel->cancelled()) {
        t.cancelled = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        rc = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) rc = msg->data.result;
        break;
      }
      // Wakes up for the network, for a cancel, and at least once a second for libcurl's own
      // timers.
      if (curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
    // Removing a transfer that has not ended closes its connection.
    curl_multi_remove_handle(h.multi, h.easy);
  }
  wake.reset();  // before the handle goes back to the pool
  return rc;
}

// The platform's usual CA settings (OpenSSL's variables), which libcurl does not read itself.
void applyCASettings(CURL* h) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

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
    std::string text = base::strformat("%s %q: %s", methodTitle(req.method), base::redactedURL(req.url), cause);
    if (k == FailKind::Cancelled) return base::Error::wrap(std::move(text), base::errCanceled());
    if (k == FailKind::Timeout) return base::Error::wrap(std::move(text), base::errTimeout());
    return base::Error::make(std::move(text));
  };
  if (req.cancel && req.cancel->cancelled()) return fail(FailKind::Cancelled, base::errCanceled().message());
  impl_->prepare(opts_.cookies);
  auto timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  if (req.cancel && req.cancel->deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(req.cancel->remaining());
    if (left.count() == 0) return fail(FailKind::Timeout, "timeout: the caller's deadline has passed");
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  Handle handle = impl_->take();
  if (!handle.easy) return fail(FailKind::Transport, "cannot create transfer");
  CURL* h = handle.easy;
  curl_easy_reset(h);

  Response resp;
  Transfer t{&resp, req.maxBody, false, false};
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
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip and friends, decoded for us
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts_.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
  }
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
  applyCASettings(h);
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

  CURLcode rc = runTransfer(handle, t, req.cancel.get());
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
  impl_->give(handle);

  if (rc != CURLE_OK && req.keepPartialBody && status > 0 && !t.cancelled) {
    // The head had arrived: what the body held so far is the answer.
    resp.status = static_cast<int>(status);
    resp.truncated = true;
    return resp;
  }
  if (rc != CURLE_OK) {
    if (t.tooLarge) return fail(FailKind::BodyTooLarge, "response body too large");
    if (t.cancelled) return fail(FailKind::Cancelled, base::errCanceled().message());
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

std::optional<std::string> resolveReference(const std::string& base, const std::string& ref) {
  ensureGlobal();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // Setting a URL on a handle that already holds one resolves it as a reference against it.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

base::Result<Response> Client::get(const std::string& url) const {
  Request req;
  req.url = url;
  return perform(req);
}

}  // namespace httpc
