/*
 * Builds an HTTP-style event, signs the request that carries it and reduces the function's answer
 * to the configuration document. fetchLambda drives the steps: buildLambdaEvent makes the body,
 * lambdaSign adds the signature headers, the client sends the request and unwrapAny strips the
 * wrapping. The URL, the signed headers and the body must be final before signing, because the
 * signature covers them. Failures at each step come back through finishRoute with the elapsed
 * time.
 */
#include "core/discovery/lambda.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <map>

#include "core/apicache/address.h"
#include "core/settings/secrets.h"
#include "lib/base/encoding.h"
#include "lib/base/format.h"
#include "lib/base/json.h"

namespace core {

namespace {

// buildLambdaEvent fills in only the method and path; the other members stay empty strings.
struct lambdaHTTP {
  std::string Method, Path, Protocol, SourceIP, UserAgent;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("method", &lambdaHTTP::Method), field("path", &lambdaHTTP::Path),
                      field("protocol", &lambdaHTTP::Protocol), field("sourceIp", &lambdaHTTP::SourceIP),
                      field("userAgent", &lambdaHTTP::UserAgent)};
  }
};

struct lambdaRequestCtx {
  lambdaHTTP HTTP;
  static constexpr auto jsonFields() { return std::tuple{wire::field("http", &lambdaRequestCtx::HTTP)}; }
};

struct lambdaEvent {
  std::string Version, RouteKey, RawPath, RawQuery;
  std::map<std::string, std::string> Headers;
  lambdaRequestCtx RequestContext;
  std::string Body;
  bool IsBase64Encoded = false;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("version", &lambdaEvent::Version),
                      field("routeKey", &lambdaEvent::RouteKey),
                      field("rawPath", &lambdaEvent::RawPath),
                      field("rawQueryString", &lambdaEvent::RawQuery),
                      field("headers", &lambdaEvent::Headers),
                      field("requestContext", &lambdaEvent::RequestContext),
                      field("body", &lambdaEvent::Body),
                      field("isBase64Encoded", &lambdaEvent::IsBase64Encoded)};
  }
};

// The envelope the account service wraps its answers in.
struct codeEnvelope {
  // Zero doubles as "no code given", which unwrapAny relies on to tell an envelope from other
  // JSON.
  int64_t Code = 0;
  // Kept as raw JSON so that unwrapAny can hand the text on without knowing its shape.
  wire::RawJson Data;
  std::string Msg;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("code", &codeEnvelope::Code), field("data", &codeEnvelope::Data),
                      field("msg", &codeEnvelope::Msg)};
  }
};

// What a function answers through the Invoke API when it speaks HTTP.
struct functionResponse {
  int64_t StatusCode = 0;
  std::string Body;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("statusCode", &functionResponse::StatusCode), field("body", &functionResponse::Body)};
  }
};

std::string hexOf(std::span<const uint8_t> bytes) { return base::hexEncode(bytes); }

// A view, not a copy: the text behind s must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string trimmedUpper(std::string_view s) {
  std::string out = trimSpace(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One credential half: base32 without padding, to text; an empty result is an error too.
base::Result<std::string> decodeHalf(std::string_view half) {
  // Trimming and upper-casing first lets a half be written in lower case or with white space
  // around it.
  auto raw = base::base32DecodeRaw(trimmedUpper(half));
  if (!raw) return base::Error::make("illegal base32 data");
  if (raw->empty()) return base::Error::make("empty value");
  return std::string(raw->begin(), raw->end());
}

// Formats in UTC, as Signature Version 4 requires. The longer of the two stamps used here has 16
// characters, so it fits the buffer; strftime returns 0 for a text that does not fit, which would
// give an empty string.
std::string utcStamp(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string lambdaInvocationPath() { return "/2015-03-31/functions/" + std::string(kLambdaFunction) + "/invocations"; }

// For "GET" and "/config" the route key becomes "GET /config", and the path appears both in
// rawPath and in the request context.
base::Result<std::string> buildLambdaEvent(std::string_view method, std::string_view path, std::string_view rawQuery,
                                           std::string_view body) {
  lambdaEvent ev;
  ev.Version = "2.0";
  ev.RouteKey = std::string(method) + " " + std::string(path);
  ev.RawPath = std::string(path);
  ev.RawQuery = std::string(rawQuery);
  ev.Headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
  ev.RequestContext.HTTP.Method = std::string(method);
  ev.RequestContext.HTTP.Path = std::string(path);
  ev.Body = std::string(body);
  return wire::marshal(ev);
}

// Splits at the first colon. Each half is decoded on its own, so the error tells which one was
// bad.
base::Result<AwsCredentials> parseAWSKey(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Error::make("invalid obfs_key format");
  auto id = decodeHalf(text.substr(0, colon));
  if (!id) return base::errorf("invalid access key id: %w", id.error());
  auto secret = decodeHalf(text.substr(colon + 1));
  if (!secret) return base::errorf("invalid secret access key: %w", secret.error());
  return AwsCredentials{std::move(*id), std::move(*secret)};
}

base::Result<AwsCredentials> awsKey() {
  const auto& raw = lambdaCredentials();
  std::string text(raw.begin(), raw.end());
  auto key = parseAWSKey(text);
  std::fill(text.begin(), text.end(), '\0');
  return key;
}

std::vector<uint8_t> hmacRaw(std::span<const uint8_t> key, std::string_view data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  // The buffer has room for the largest digest OpenSSL supports; SHA-256 fills 32 bytes, and the
  // rest must go before the result serves as the next key.
  out.resize(len);
  return out;
}

// The result is 64 hex digits, for empty data too.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hexOf({digest, len});
}

// The canonical text fixes the method as POST and the values of content-type and
// x-amz-invocation-type, so the request must be sent with exactly these. The payload must be the
// very bytes of the body, since its hash is signed.
base::Error lambdaSignWith(const AwsCredentials& key, httpc::Request& req, std::string_view payload,
                           std::chrono::system_clock::time_point when) {
  auto url = parseURL(req.url);
  if (!url || url->host.empty()) return base::errorf("lambda: cannot sign a request to %q", req.url);
  // An empty path is signed as "/", the form in which HTTP sends it.
  std::string path = url->path.empty() ? "/" : url->path;
  std::string amzDate = utcStamp(when, "%Y%m%dT%H%M%SZ");
  std::string dateStamp = utcStamp(when, "%Y%m%d");
  // The names must be in alphabetical order and match the header lines of the canonical text
  // below, one for one.
  std::string signedHeaders = "content-type;host;x-amz-date;x-amz-invocation-type";
  // The empty line after the path stands for an empty query string; the one after the last header
  // closes the header list.
  std::string canonical = "POST\n" + path + "\n\n" + "content-type:application/json\n" + "host:" + url->host + "\n" +
                          "x-amz-date:" + amzDate + "\n" + "x-amz-invocation-type:RequestResponse\n\n" +
                          signedHeaders + "\n" + sha256Hex(payload);
  // The day comes from the same instant as x-amz-date, so the two agree even around midnight.
  std::string scope = dateStamp + "/" + std::string(kLambdaRegion) + "/" + std::string(kLambdaService) + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);

  std::string first = "AWS4" + key.secret;
  // The signing key is derived in a chain: day, region, service, then the closing word, each HMAC
  // keyed with the raw bytes of the one before. The order must match the scope; only the final
  // signature is turned into hex.
  auto k = hmacRaw(bytesOf(first), dateStamp);
  std::fill(first.begin(), first.end(), '\0');
  k = hmacRaw(k, kLambdaRegion);
  k = hmacRaw(k, kLambdaService);
  k = hmacRaw(k, "aws4_request");
  std::string signature = hexOf(hmacRaw(k, toSign));

  // Both headers are appended, so sign a request once; a second call would add another pair.
  req.headers.emplace_back("x-amz-date", amzDate);
  req.headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + key.keyID + "/" + scope +
                                                ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
  return {};
}

base::Error lambdaSign(httpc::Request& req, std::string_view payload, std::chrono::system_clock::time_point when) {
  auto key = awsKey();
  // A credential that cannot be decoded returns here, with the request still unchanged.
  if (!key) return key.error();
  return lambdaSignWith(*key, req, payload, when);
}

RaceResult fetchLambda(const base::CancelPtr& ctx, const httpc::Client& client, std::string_view endpoint) {
  auto start = std::chrono::steady_clock::now();
  auto event = buildLambdaEvent("GET", "/config", "", "");
  if (!event) return finishRoute(start, event.error());
  httpc::Request req;
  req.method = "POST";
  // Trailing slashes are dropped because the invocation path begins with one; otherwise the URL
  // would hold "//".
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + lambdaInvocationPath();
  req.body = *event;
  // These two values are repeated literally in lambdaSignWith; change them in both places or the
  // signature no longer matches.
  req.headers = {{"content-type", "application/json"}, {"x-amz-invocation-type", "RequestResponse"}};
  req.maxBody = kMaxRaceDocument;
  if (auto err = lambdaSign(req, req.body, std::chrono::system_clock::now())) return finishRoute(start, err);
  // A race already cancelled or past its deadline stops here, before a request is sent.
  if (auto err = ctx->err()) return finishRoute(start, base::errorf("invoke Lambda failed: %w", err));
  req.cancel = ctx;
  auto resp = client.perform(req);
  if (!resp) return finishRoute(start, base::errorf("invoke Lambda failed: %w", resp.error()));
  // Checked before the status, because the Invoke API answers 200 even when the function itself
  // failed and reports that in this header.
  auto fnErr = resp->headers.find("x-amz-function-error");
  if (fnErr != resp->headers.end() && !fnErr->second.empty())
    return finishRoute(start, base::errorf("Lambda function error (%s): %s", fnErr->second, resp->body));
  if (resp->status != 200)
    return finishRoute(start, base::errorf("Lambda Invoke HTTP error %d: %s", resp->status, resp->body));
  return finishRoute(start, unwrapAny(resp->body));
}

// Tries the shapes in order: envelope, function response, bare document.
// {"code":200,"data":{"api":"x"}} gives {"api":"x"}, while code 500 with data gives the error
// "code 500: ..." with the message.
base::Result<std::string> unwrapAny(std::string_view answer) {
  codeEnvelope env;
  // unmarshal returns an error, so "!" means success. Only a non-zero code together with data
  // marks an envelope.
  if (!wire::unmarshal(answer, env) && !env.Data.empty() && env.Code != 0) {
    if (env.Code == 200) return env.Data.text;
    return base::errorf("code %d: %s", env.Code, env.Msg);
  }
  functionResponse fr;
  if (!wire::unmarshal(answer, fr) && !fr.Body.empty()) {
    // A missing statusCode stays 0 and, with a body present, counts as an error.
    if (fr.StatusCode >= 200 && fr.StatusCode <= 299) return fr.Body;
    return base::errorf("Lambda response error: status %d: %s", fr.StatusCode, fr.Body);
  }
  // Text that is not JSON also ends up here unchanged; parseFirstAPI returns nullopt for it.
  return std::string(answer);
}

}  // namespace core
