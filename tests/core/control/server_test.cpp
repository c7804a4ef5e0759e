// The control server in-process, behind the real guard, driven with raw bytes on loopback: what
// hostile heads, bodies and repeated fields get, and that a connection's fault or stall never
// reaches the process or the other connections.
#include "core/control/server.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/control/guard.h"
#include "lib/base/log.h"
#include "lib/net/tcp.h"
#include "tests/core/proxy/raw_socket.h"

using namespace std::chrono_literals;
using proxytest::RawConn;

namespace {

// One reply as the server wrote it (always with a Content-Length).
struct RawReply {
  int status = 0;
  // Ends with the CRLF of the last field but without the blank line, so header() finds a line end
  // after each value.
  std::string head;
  std::string body;

  // Ignores letter case by searching a lower-cased copy, then cuts the value from the original,
  // where the offsets are the same. The CRLF in front of the name ties the match to the start of a
  // line, so "Length" is not found inside "Content-Length". A repeated field gives its first copy,
  // and a missing field gives the same empty text as an empty one.
  std::string header(const std::string& name) const {
    std::string lowerHead = head, lowerName = name;
    for (auto* s : {&lowerHead, &lowerName})
      for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lowerHead.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return "";
    // Steps over the CRLF, the name and the colon; for Content-Length that is 2 + 14 + 1 = 17
    // characters after the match.
    auto from = at + 2 + name.size() + 1;
    while (from < head.size() && head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Splits what a connection received into replies; a torn last reply is dropped.
std::vector<RawReply> splitReplies(std::string_view raw) {
  std::vector<RawReply> out;
  while (!raw.empty()) {
    auto end = raw.find("\r\n\r\n");
    // Stops at an unfinished head, and also at bytes that are not a status line, such as stray
    // body bytes after a reply.
    if (end == std::string_view::npos || raw.substr(0, 9).rfind("HTTP/1.", 0) != 0) break;
    RawReply r;
    r.head = std::string(raw.substr(0, end + 2));
    // "HTTP/1.1 " takes nine characters, so the status code stands at offsets 9 to 11.
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    // A reply without the field reads as length 0, and whatever follows it is then parsed as the
    // next reply.
    size_t length = static_cast<size_t>(std::atoll(r.header("Content-Length").c_str()));
    if (raw.size() < end + 4 + length) break;
    r.body = std::string(raw.substr(end + 4, length));
    out.push_back(std::move(r));
    raw.remove_prefix(end + 4 + length);
  }
  return out;
}

// Reads one whole reply from a connection that stays open; nullopt when none came in time.
std::optional<RawReply> readReply(RawConn& c) {
  std::string got;
  // Taking one byte at a time leaves the bytes of a later reply in the socket. The 5 s limit
  // applies to each byte rather than to the whole reply, and the size cap ends the loop when no
  // complete reply ever forms.
  while (got.size() < 100000) {
    std::string byte = c.recvExactly(1, 5s);
    if (byte.empty()) return std::nullopt;
    got += byte;
    auto replies = splitReplies(got);
    if (!replies.empty()) return replies[0];
  }
  return std::nullopt;
}

// The body type echoRoutes decodes into. The decoded text itself is not used; what counts is
// whether decodeBody reports an error for it.
struct Echoed {
  std::string text;
  static constexpr auto jsonFields() { return std::tuple{wire::field("text", &Echoed::text)}; }
};

// The route table behind the guard: every path says what the handler saw.
void echoRoutes(const core::Request& req, core::Reply& rep) {
  if (req.path == "/v1/huge_header") {  // a handler fault that Beast refuses to write
    rep.setHeader("X-Huge", std::string(70000, 'h'));
    return;
  }
  Echoed e;
  auto err = req.decodeBody(e);
  rep.setHeader("Content-Type", "text/plain");
  rep.body = "path=" + req.path + " size=" + std::to_string(req.body.size()) +
             " too_large=" + (req.bodyTooLarge ? "1" : "0") + " decode=" + (err ? err.message() : "ok") +
             " origin=" + req.header("origin");
}

// Runs the server on a loopback port chosen by the system, with the guard built for that very
// address, so host() and origin() name what it accepts. The test's own thread plays the client
// with blocking sockets. A test must call start() before anything else, since addr_ and srv_ are
// empty until then.
class ControlServerTest : public ::testing::Test {
 protected:
  // The order matters: the port must be bound before addr_ can be formed, and the guard needs both
  // addr_ and the finished router. The ASSERT leaves this method but not the calling test.
  void start(core::ControlServerLimits limits = {}) {
    auto ln = net::listenTcp(loop_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    addr_ = "127.0.0.1:" + std::to_string(ln->local_endpoint().port());
    router_ = std::make_unique<core::Router>(loop_.executor(), pool_);
    router_->fallback(echoRoutes);
    srv_ = std::make_unique<core::ControlServer>(loop_, core::guardControl(*router_, addr_), limits);
    srv_->serve(std::move(*ln), nullptr);
  }
  // The server is closed and destroyed before the pool is joined, so no new work can arrive while
  // join() waits for handlers still running. srv_ is null when start() gave up early.
  void TearDown() override {
    if (srv_) srv_->close();
    srv_.reset();
    pool_.join();
  }

  RawConn dial() { return RawConn::dial(addr_); }
  // A whole field line with its CRLF, ready to be joined into a head, whereas origin() gives just
  // the value.
  std::string host() const { return "Host: " + addr_ + "\r\n"; }
  std::string origin() const { return "http://" + addr_; }

  // Sends `bytes`, ends the sending side and returns every reply received until the server closed.
  std::vector<RawReply> exchange(const std::string& bytes) {
    RawConn c = dial();
    c.send(bytes);  // may fail part way when the server refuses early; the reply still counts
    // Tells a server that keeps the connection alive that no more requests will come. Without it
    // the connection could stay open until recvToClose gives up.
    c.shutdownWrite();
    auto got = c.recvToClose(5s);
    EXPECT_TRUE(got.has_value()) << "the server did not close the connection";
    // A timeout yields an empty list here, but the EXPECT above has already marked the test as
    // failed, even where a caller expects no replies.
    return splitReplies(got.value_or(""));
  }

  // A plain request on a new connection answers 200: the server still serves.
  void expectServing() {
    auto replies = exchange("GET /v1/status HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
  }

  net::NetLoop loop_;
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<core::Router> router_;  // outlives the server's sessions: the loop ends first
  std::unique_ptr<core::ControlServer> srv_;
  std::string addr_;
};

TEST_F(ControlServerTest, OversizedOrMalformedHeadsGetAnErrorReplyAndTheServerLives) {
  start();
  struct Case {
    std::string name, head;
    int status;
  };
  // The size cases bracket the limit from both sides: a value of 60,000 bytes passes, one of
  // 65,534 is refused. The field count is bracketed in the same way, at 256 and 257.
  std::vector<Case> cases = {
      {"value of 65,534 bytes", "GET / HTTP/1.1\r\n" + host() + "X-A: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"name of 70 KB", "GET / HTTP/1.1\r\n" + host() + std::string(70000, 'n') + ": 1\r\n\r\n", 431},
      {"many small fields", "GET / HTTP/1.1\r\n" + host() + [] {
         // Each field is just 17 to 20 bytes long, but together they come to 98,890 bytes, so
         // small fields cannot add up past the limit unnoticed.
         std::string f;
         for (int i = 0; i < 5000; ++i) f += "X-" + std::to_string(i) + ": 0123456789\r\n";
         return f;
       }() + "\r\n", 431},
      {"257 fields", "GET / HTTP/1.1\r\n" + host() + [] {
         // Host counts as a field too: these 256 and Host make 257, while the 255 of the next case
         // and Host make 256.
         std::string f;
         for (int i = 0; i < 256; ++i) f += "X-" + std::to_string(i) + ": 1\r\n";
         return f;
       }() + "\r\n", 431},
      {"256 fields", "GET / HTTP/1.1\r\n" + host() + [] {
         std::string f;
         for (int i = 0; i < 255; ++i) f += "X-" + std::to_string(i) + ": 1\r\n";
         return f;
       }() + "\r\n", 200},
      {"target of 100 KB", "GET /" + std::string(100000, 't') + " HTTP/1.1\r\n" + host() + "\r\n", 431},
      {"no request line", "\x01\x02 garbage\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\n" + host() + "No Colon Here\r\n\r\n", 400},
      {"value just under the limit", "GET / HTTP/1.1\r\n" + host() + "X-A: " + std::string(60000, 'a') + "\r\n\r\n", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto replies = exchange(k.head);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, k.status);
    if (k.status == 431) {
      EXPECT_EQ(replies[0].body, "request header fields too large\n");
    }
    // After a refused head there is no reliable place where a next request would begin, so the
    // reply has to announce the close.
    if (k.status != 200) {
      EXPECT_EQ(replies[0].header("Connection"), "close");
    }
    // Asked after each case, so that a server brought down by a head is reported under the name of
    // that case.
    expectServing();
  }
}

TEST_F(ControlServerTest, AFaultInOneConnectionClosesOnlyThatConnection) {
  start();
  RawConn other = dial();  // a kept-alive connection beside the faulty one
  ASSERT_TRUE(other.send("GET /v1/first HTTP/1.1\r\n" + host() + "\r\n"));
  // Waiting for this reply makes sure the connection is already being served when the fault
  // happens beside it.
  auto first = readReply(other);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);

  std::mutex mu;
  std::condition_variable logged;
  std::vector<std::string> lines;
  // The sink refers to locals of this test and is called from the server's side, hence the lock.
  // No ASSERT may stand between here and its removal: it would return from the test and leave the
  // sink pointing at dead objects.
  base::stdlog().setSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    logged.notify_all();
  });
  auto replies = exchange("GET /v1/huge_header HTTP/1.1\r\n" + host() + "\r\n");
  // The handler's reply could not be written, so the client sees the connection close without a
  // single reply.
  EXPECT_TRUE(replies.empty());
  {
    // The line comes as the connection's coroutine ends, just after its socket was closed.
    std::unique_lock lock(mu);
    // The result can be ignored: after a timeout lines is still empty, and the size check below
    // reports it.
    logged.wait_for(lock, 5s, [&] { return !lines.empty(); });
  }
  // Removing the sink first lets lines be read below without the lock.
  base::stdlog().setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("control: connection dropped after a fault: field value too large"), std::string::npos)
      << lines[0];
  expectServing();
  ASSERT_TRUE(other.send("GET /v1/again HTTP/1.1\r\n" + host() + "\r\n"));
  auto again = readReply(other);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  // The same form is used further down.
  EXPECT_EQ(again->body.rfind("path=/v1/again ", 0), 0u) << again->body;
}

TEST_F(ControlServerTest, BodiesAreReadOnlyUpToWhatTheEndpointMayDecode) {
  start();
  auto json = [](size_t size) {  // {"text":"aaa..."} of exactly `size` bytes
    // The text around the letters takes 11 bytes, nine before and two after, so json(65536) holds
    // 65,525 letters. A size below 11 would wrap round.
    return "{\"text\":\"" + std::string(size - 11, 'a') + "\"}";
  };
  auto post = [&](const std::string& path, const std::string& lengthOrChunked, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host() + "Origin: " + origin() + "\r\n" + lengthOrChunked + "\r\n\r\n" + body;
  };
  // Writes each piece behind its size in hexadecimal and ends with the zero chunk. A body of
  // 65,536 bytes in pieces of 10,000 becomes six chunks marked 2710 and a last one of 5,536 bytes
  // marked 15a0.
  auto chunked = [](const std::string& body, size_t chunk) {
    std::string out;
    char size[32];
    for (size_t at = 0; at < body.size(); at += chunk) {
      std::string piece = body.substr(at, chunk);
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // The expected texts below spell this limit out as 65536, so a change of the constant needs a
  // change there as well.
  const size_t limit = core::kMaxControlBody;
  struct Case {
    std::string name, request, expect;
    // True when the body is read to its end. Otherwise the unread rest could be mistaken for a new
    // request, so the server must close.
    bool keptOpen;
  };
  // A chunk is taken whole or not at all: of 70,000 bytes in chunks of 10,000, six fit under
  // 65,536 and the seventh would pass it, which leaves size=60000. The last two cases show that
  // the allowance depends on the path: the page path takes 100 bytes but not 5,000, though the
  // echo path takes far more.
  std::vector<Case> cases = {
      {"at the limit", post("/v1/echo", "Content-Length: " + std::to_string(limit), json(limit)),
       "size=65536 too_large=0 decode=ok", true},
      {"one byte over", post("/v1/echo", "Content-Length: " + std::to_string(limit + 1), json(limit + 1)),
       "size=0 too_large=1 decode=http: request body too large", false},
      // The length alone decides: the reply comes without the client sending the body.
      {"10 MiB announced, 100 bytes sent", post("/v1/echo", "Content-Length: 10485760", std::string(100, 'x')),
       "size=0 too_large=1 decode=http: request body too large", false},
      {"1 MiB announced, 100 bytes sent", post("/v1/echo", "Content-Length: 1048576", std::string(100, 'x')),
       "size=0 too_large=1 decode=http: request body too large", false},
      {"chunked at the limit", post("/v1/echo", "Transfer-Encoding: chunked", chunked(json(limit), 10000)),
       "size=65536 too_large=0 decode=ok", true},
      {"chunked over the limit", post("/v1/echo", "Transfer-Encoding: chunked", chunked(json(70000), 10000)),
       "size=60000 too_large=1 decode=http: request body too large", false},
      {"one huge chunk", post("/v1/echo", "Transfer-Encoding: chunked", "fffffffffff\r\n" + std::string(100, 'x')),
       "size=0 too_large=1 decode=http: request body too large", false},
      // Nesting as deep as the size allows is refused as text, before anything walks it.
      {"nesting 32,768 deep",
       post("/v1/echo", "Content-Length: " + std::to_string(limit),
            std::string(limit / 2, '[') + std::string(limit / 2, ']')),
       "size=65536 too_large=0 decode=json: nesting deeper than 512 levels", true},
      {"page path with a small body", post("/", "Content-Length: 100", std::string(100, 'x')),
       "path=/ size=100 too_large=0", true},
      {"page path with a larger body", post("/", "Content-Length: 5000", std::string(5000, 'x')),
       "path=/ size=0 too_large=1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c = dial();
    c.send(k.request);  // the server may stop reading part way; the reply must still arrive
    // A second request on the same connection shows what became of the first body: it is answered
    // if that body was read completely, and gets no reply if the server closed.
    std::string next = "GET /v1/next HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
    c.send(next);
    c.shutdownWrite();
    auto got = c.recvToClose(5s);
    ASSERT_TRUE(got.has_value()) << "no reply, or the connection was not closed";
    auto replies = splitReplies(*got);
    ASSERT_EQ(replies.size(), k.keptOpen ? 2u : 1u) << *got;
    // Even an oversized body gives 200 here, because the server passes the request on with
    // bodyTooLarge set and echoRoutes reports that as text.
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_NE(replies[0].body.find(k.expect), std::string::npos) << replies[0].body;
    if (!k.keptOpen) {
      EXPECT_EQ(replies[0].header("Connection"), "close");
    }
  }
  expectServing();
}

TEST_F(ControlServerTest, StalledHeadsAndBodiesAreClosedAndTheServerStaysResponsive) {
  core::ControlServerLimits limits;
  // Short limits let the stalls run out within the test, far inside the 5 s deadline below.
  limits.headTimeout = 400ms;
  limits.bodyTimeout = 400ms;
  start(limits);
  std::vector<RawConn> stalled;
  for (int i = 0; i < 60; ++i) {
    RawConn c = dial();
    // The remainder picks the kind of stall, 20 connections of each: an unfinished head, a body
    // with 1,000 of its 60,000 announced bytes, or a chunk of ea60 (60,000) bytes cut off after
    // 1,000.
    if (i % 3 == 0) {
      ASSERT_TRUE(c.send("POST /v1/echo HTTP/1.1\r\n" + host()));  // the head never ends
    } else {
      std::string length = i % 3 == 1 ? "Content-Length: 60000\r\n" : "Transfer-Encoding: chunked\r\n";
      std::string part = i % 3 == 1 ? std::string(1000, 'x') : "ea60\r\n" + std::string(1000, 'x');
      ASSERT_TRUE(c.send("POST /v1/echo HTTP/1.1\r\n" + host() + length + "\r\n" + part));
    }
    // Keeps the socket open. If it were closed here, the client would end the connection and the
    // server's time limits would not be tested.
    stalled.push_back(std::move(c));
  }
  // Sixty waiting connections must not hold up a new one, although the pool has just two threads.
  expectServing();
  // Each stalled connection is closed without a reply; one shared deadline keeps a failure short.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int closed = 0;
  for (auto& c : stalled) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, left is zero or negative; the lower bound still gives each
    // remaining connection a short check.
    if (c.closedWithoutData(std::max(left, 1ms))) ++closed;
  }
  EXPECT_EQ(closed, static_cast<int>(stalled.size()));
  expectServing();
}

TEST_F(ControlServerTest, TheGuardReadsTheHeadOnlyAndRefusesRepeatedGuardFields) {
  start();
  std::string good = "Origin: " + origin() + "\r\n";
  std::string evil = "Origin: http://evil.example\r\n";
  std::string sameOrigin = "Sec-Fetch-Site: same-origin\r\n", crossSite = "Sec-Fetch-Site: cross-site\r\n";
  // Sends {} as one chunk of 2 bytes and puts the trailer fields after the zero chunk, where
  // chunked coding allows further fields. They arrive after the head, so they must neither repair
  // a bad head nor spoil a good one.
  auto chunkedPost = [&](const std::string& head, const std::string& trailer) {
    return "POST /v1/connect HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\n" + trailer + "\r\n";
  };
  auto get = [](const std::string& fields) { return "GET /v1/echo HTTP/1.1\r\n" + fields + "\r\n"; };
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // the start of the expected body
  };
  // Each refusal has status 403, so the body text is what tells which check refused: the host, the
  // origin or, with plain "forbidden", the Sec-Fetch-Site field.
  std::vector<Case> cases = {
      {"trailer Host after a foreign head Host", chunkedPost("Host: evil.example\r\n", host()), 403,
       "forbidden host\n"},
      {"trailer Origin after a foreign head Origin", chunkedPost(host() + evil, good), 403, "forbidden origin\n"},
      {"trailer Origin after a good head Origin", chunkedPost(host() + good, evil), 200, "path=/v1/connect"},
      {"foreign Host then ours", get("Host: evil.example\r\n" + host()), 403, "forbidden host\n"},
      {"ours then a foreign Host", get(host() + "Host: evil.example\r\n"), 403, "forbidden host\n"},
      {"ours twice", get(host() + host()), 403, "forbidden host\n"},
      {"foreign Origin first", get(host() + evil + good), 403, "forbidden origin\n"},
      // Whichever copy a check read, the other could be the one that refuses: two are refused.
      {"our Origin first", get(host() + good + evil), 403, "forbidden origin\n"},
      {"an empty Origin first", get(host() + "Origin:\r\n" + evil), 403, "forbidden origin\n"},
      {"our Origin twice", get(host() + good + good), 403, "forbidden origin\n"},
      {"our Origin alone", get(host() + good), 200, "path=/v1/echo size=0 too_large=0 decode="},
      {"same-origin then cross-site", get(host() + sameOrigin + crossSite), 403, "forbidden\n"},
      {"same-origin twice", get(host() + sameOrigin + sameOrigin), 403, "forbidden\n"},
      {"same-origin alone", get(host() + good + sameOrigin), 200, "path=/v1/echo size=0 too_large=0 decode="},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto replies = exchange(k.request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, k.status);
    EXPECT_EQ(replies[0].body.rfind(k.body, 0), 0u) << replies[0].body;
    // The handler must see the Origin of the head. In the case with a foreign Origin in the
    // trailer, that later value must not have replaced it.
    if (k.status == 200) {
      EXPECT_NE(replies[0].body.find("origin=" + origin()), std::string::npos) << replies[0].body;
    }
  }
}

TEST_F(ControlServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  // All three requests go out in one send. The length 13 is exactly that of {"text":"hi"}; any
  // other number would shift the point where the third request starts.
  std::string req = "GET /v1/a HTTP/1.1\r\n" + host() + "\r\n" +
                    "POST /v1/b HTTP/1.1\r\n" + host() + "Content-Length: 13\r\n\r\n{\"text\":\"hi\"}" +
                    "GET /v1/c HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
  auto replies = exchange(req);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body.rfind("path=/v1/a ", 0), 0u);
  EXPECT_EQ(replies[1].body.rfind("path=/v1/b size=13 too_large=0 decode=ok", 0), 0u) << replies[1].body;
  EXPECT_EQ(replies[2].body.rfind("path=/v1/c ", 0), 0u);
  EXPECT_EQ(replies[2].header("Connection"), "close");
}

TEST_F(ControlServerTest, AReplyToHeadCarriesNoBody) {
  start();
  // exchange() does not fit here: splitReplies would trust the Content-Length of the HEAD reply
  // and swallow the start of the next reply as its body.
  RawConn c = dial();
  ASSERT_TRUE(c.send("HEAD /v1/a HTTP/1.1\r\n" + host() + "\r\n" + "GET /v1/b HTTP/1.1\r\n" + host() +
                     "Connection: close\r\n\r\n"));
  auto got = c.recvToClose(5s);
  ASSERT_TRUE(got.has_value());
  auto headEnd = got->find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // Filled by hand to make use of header(); its status stays 0.
  RawReply head;
  head.head = got->substr(0, headEnd + 2);
  EXPECT_NE(head.header("Content-Length"), "0");  // the length the body would have
  // The next reply must begin right after the blank line. Any body bytes in between would stop
  // splitReplies at once and leave the list empty.
  auto rest = splitReplies(got->substr(headEnd + 4));
  ASSERT_EQ(rest.size(), 1u) << *got;
  EXPECT_EQ(rest[0].body.rfind("path=/v1/b ", 0), 0u) << rest[0].body;
}

}  // namespace
