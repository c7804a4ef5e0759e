// Feeds arbitrary bytes to the control server as one client connection on loopback: through the
// real parser, limits and guard to a small route table (echo, JSON decode and encode, a page),
// then reads every reply until the server closes. The guard is set up for "127.0.0.1:9976", the
// Host the seeds carry. The server runs for the whole fuzzing process,
// with small limits so that oversized heads and bodies are reachable with short inputs.
//
// Beyond sanitizer findings, the run fails when the server does not close the connection after
// the client's end of input, when what it sent is not a sequence of whole replies with known
// status codes, or when a handler sees a request that the guard or the body limits should have
// stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/guard.h"
#include "core/control/server.h"
#include "lib/net/tcp.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kHeadLimit = 4096;
constexpr size_t kControlBodyLimit = 2048;
constexpr size_t kPageBodyLimit = 256;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "control_fuzz: %s\n", what);
  std::abort();
}

struct Decoded {
  std::string text;
  int64_t number = 0;
  uint16_t port = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, int32_t> counts;
  std::optional<uint32_t> maybe;
  wire::RawJson raw;
  wire::Json any;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("text", &Decoded::text), wire::field("number", &Decoded::number),
                      wire::field("port", &Decoded::port), wire::field("ratio", &Decoded::ratio),
                      wire::field("flag", &Decoded::flag), wire::field("list", &Decoded::list, wire::omitEmpty),
                      wire::field("counts", &Decoded::counts, wire::omitEmpty),
                      wire::field("maybe", &Decoded::maybe, wire::omitEmpty),
                      wire::field("raw", &Decoded::raw, wire::omitEmpty),
                      wire::field("any", &Decoded::any, wire::omitEmpty)};
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The route table behind the guard (set once, before the first request).
const core::Router* routeTable = nullptr;

// What the guard promises every handler.
void checkAdmitted(const core::Request& req, const std::set<std::string>& hosts) {
  if (req.headerCount("host") != 1 || !hosts.count(lower(req.header("host")))) fail("foreign host admitted");
  bool v1 = req.path.rfind("/v1/", 0) == 0;
  if (v1) {
    std::string origin = req.header("origin");
    if (!origin.empty() && origin != "http://" + req.header("host")) fail("foreign origin admitted");
    std::string site = req.header("sec-fetch-site");
    if (site == "same-site" || site == "cross-site") fail("cross-site request admitted");
    if (routeTable->postOnly(req.path) && req.method != "POST") fail("state change without POST");
  }
  if (req.body.size() > (v1 ? kControlBodyLimit : kPageBodyLimit)) fail("body beyond its limit");
}

void routes(const core::Request& req, core::Reply& rep, const std::set<std::string>& hosts) {
  checkAdmitted(req, hosts);
  if (req.path == "/v1/json" || req.path == "/v1/connect") {
    Decoded d;
    if (req.decodeBody(d)) return core::writePlainError(rep, 400, "bad json");
    return core::writeJSON(rep, d);
  }
  if (req.path.rfind("/v1/", 0) == 0) {
    return core::writeJSON(rep, core::JsonMap{{"method", req.method},
                                              {"target", req.target},
                                              {"query", req.query},
                                              {"origin", req.header("origin")},
                                              {"fields", req.headers.size()},
                                              {"body", req.body},
                                              {"too_large", req.bodyTooLarge}});
  }
  if (req.path == "/" || req.path == "/index.html") {
    rep.setHeader("Content-Type", "text/html; charset=utf-8");
    rep.body = "<!doctype html><title>page</title>";
    return;
  }
  core::writePlainError(rep, 404, "404 page not found");
}

// The server, started once and kept for the whole run (never destroyed: the fuzzer exits).
struct Server {
  net::NetLoop loop;
  boost::asio::thread_pool pool{1};
  std::unique_ptr<core::Router> router;
  std::unique_ptr<core::ControlServer> srv;
  sockaddr_in addr{};

  Server() {
    auto ln = net::listenTcp(loop.executor(), "127.0.0.1:0");
    if (!ln) fail("cannot listen");
    uint16_t port = ln->local_endpoint().port();
    // The guard compares Host fields with this name only, so the seeds can carry a fixed one
    // whatever port the server got.
    std::string controlAddr = "127.0.0.1:9976";
    auto hosts = core::allowedHosts(controlAddr);
    core::Handler table = [hosts](const core::Request& req, core::Reply& rep) { routes(req, rep, hosts); };
    router = std::make_unique<core::Router>(loop.executor(), pool);
    router->post("/v1/connect", table);
    router->any("/v1/json", table);
    router->fallback(table);
    routeTable = router.get();
    core::ControlServerLimits limits;
    limits.maxHeadBytes = kHeadLimit;
    limits.maxHeaderFields = 32;
    limits.maxControlBodyBytes = kControlBodyLimit;
    limits.maxPageBodyBytes = kPageBodyLimit;
    limits.headTimeout = 5s;  // every input ends with the client's end of sending, well before these
    limits.bodyTimeout = 5s;
    limits.lingerTime = 1s;
    srv = std::make_unique<core::ControlServer>(loop, core::guardControl(*router, controlAddr), limits);
    srv->serve(std::move(*ln), nullptr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// Sends the input, ends sending, and returns everything received until the server closed;
// `reset` tells whether the connection ended with a reset (which may swallow reply bytes).
std::string talk(const Server& s, const uint8_t* data, size_t size, bool& reset) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) != 0) fail("connect");
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool sending = true;
  reset = false;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  for (;;) {
    if (sending && sent == size) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (std::chrono::steady_clock::now() > deadline) fail("the server kept the connection open after the input ended");
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the server stopped reading
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reset = n < 0;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// Whether `raw` is a sequence of whole replies with the status codes this server gives. A reply
// to HEAD has a Content-Length but no body; none of the route table's bodies starts like a reply,
// so a reply followed at once by another one, or by the end, is taken as one of those.
bool wholeReplies(std::string_view raw) {
  static const std::set<int> known{200, 400, 403, 404, 405, 431};
  while (!raw.empty()) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return false;
    if (!known.count(std::atoi(std::string(raw.substr(9, 3)).c_str()))) return false;
    std::string head = lower(std::string(raw.substr(0, end)));
    auto at = head.find("\r\ncontent-length: ");
    if (at == std::string::npos) return false;
    size_t length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    std::string_view after = raw.substr(end + 4);
    if (after.empty() || after.rfind("HTTP/1.", 0) == 0) length = 0;
    if (raw.size() < end + 4 + length) return false;
    raw.remove_prefix(end + 4 + length);
  }
  return true;
}

}  // namespace

// libFuzzer's entropic schedule made every input of this harness cost about three times as much
// (78 against 210 runs a second on the same corpus); off unless the command line says otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char entropicOff[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  for (char* a : args)
    if (std::string_view(a).rfind("-entropic=", 0) == 0) return 0;
  args.insert(args.begin() + 1, entropicOff);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  bool reset = false;
  std::string replies = talk(*server, data, size, reset);
  if (!reset && !wholeReplies(replies)) {
    std::fprintf(stderr, "control_fuzz: the server sent %zu bytes:\n%.*s\n", replies.size(),
                 static_cast<int>(std::min<size_t>(replies.size(), 4000)), replies.data());
    fail("torn or unknown reply");
  }
  return 0;
}
