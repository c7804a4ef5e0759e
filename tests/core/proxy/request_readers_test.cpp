// The proxies' request readers on an in-memory connection: what they return, what they answer
// by themselves, and that they leave the bytes after the request for the relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/proxy/http_head.h"
#include "core/proxy/socks_request.h"
#include "lib/net/loop.h"
#include "tests/support/bytes.h"
#include "tests/support/mem_pipe.h"

using net::Task;

namespace {

using testsupport::bytes;

// Any error counts as the end of the stream. The bytes of a read are appended before its error is
// looked at, so data that arrives together with the end is kept.
Task<std::string> readToEnd(net::Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s.read(buf);
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) co_return out;
  }
}

// The application's side of one exchange: it sends `input` in one write and, with `endInput`,
// ends its side.
struct Exchange {
  testsupport::MemStreamPtr app, proxy;
};

// Takes the input by value so that the coroutine owns the bytes that raw points to while the write
// is suspended. The write, and the end of input if asked for, are finished before the caller gets
// the pair, so the reader under test starts with everything already sent.
Task<Exchange> startExchange(std::string input, bool endInput = true) {
  auto ex = co_await net::asio::this_coro::executor;
  auto [app, proxy] = testsupport::memPipe(ex);
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  co_await app->write(raw);
  if (endInput) co_await app->closeWrite();
  co_return Exchange{app, proxy};
}

struct SocksOutcome {
  std::optional<core::SocksRequest> req;
  std::string replied;  // what the application received
  std::string left;     // what the reader left unread
};

// The order matters: the reader runs first, then what it left is drained, which ends because the
// application has closed its side. Only then is the proxy side closed, which lets the last read on
// the application side come to an end too.
Task<SocksOutcome> readSocks(std::string input) {
  auto x = co_await startExchange(std::move(input));
  SocksOutcome out;
  out.req = co_await core::readSocksRequest(*x.proxy);
  out.left = co_await readToEnd(*x.proxy);
  x.proxy->close();
  out.replied = co_await readToEnd(*x.app);
  co_return out;
}

struct HeadOutcome {
  std::optional<core::HTTPHead> head;
  size_t unread = 0;  // input bytes the reader did not take
};

// Unlike readSocks this only counts the leftover bytes instead of draining them: with endInput
// false the application's side stays open, and a read to the end would wait for an end that does
// not come.
Task<HeadOutcome> readHead(std::string input, bool endInput = true) {
  auto x = co_await startExchange(std::move(input), endInput);
  HeadOutcome out;
  out.head = co_await core::readHTTPHead(*x.proxy);
  // Taken before close, while the pipe still holds what the reader did not take.
  out.unread = x.proxy->buffered();
  x.proxy->close();
  EXPECT_EQ(co_await readToEnd(*x.app), "") << "the head reader never replies";
  co_return out;
}

// The answer to a greeting: SOCKS version 5, method 0 (no authentication).
const std::string kNoAuth = bytes({5, 0});
// A SOCKS5 reply with the given code: version, code, a reserved zero, address type 1 (IPv4), then
// four address bytes and two port bytes, all zero.
std::string reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

}  // namespace

// Each input is a greeting (version, method count, methods) followed directly by a request
// (version, command, reserved, address type, address, port). The port is two bytes, high byte
// first: 1, 187 is 256 + 187 = 443, and 31, 144 is 7936 + 144 = 8080. A refused request is
// answered after the greeting's answer, so both appear in replied; an input cut short gets no
// error reply.
TEST(SocksRequest, TargetsAndRepliesByTheRequestBytes) {
  struct Case {
    std::string name, input;
    // An empty host is not the same as none: the "empty name" case must return a request with host
    // "" and target ":80".
    std::optional<std::string> host, target;  // none: the reader returns nothing
    std::string replied;
  } cases[] = {
      {"ipv4", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "127.0.0.1", "127.0.0.1:80", kNoAuth},
      {"only username/password offered", bytes({5, 1, 2, 5, 1, 0, 1, 10, 1, 2, 3, 255, 255}), "10.1.2.3",
       "10.1.2.3:65535", kNoAuth},
      {"no methods offered", bytes({5, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 1}), "1.2.3.4", "1.2.3.4:1", kNoAuth},
      {"name", bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187}), "example.com", "example.com:443",
       kNoAuth},
      {"empty name", bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), "", ":80", kNoAuth},
      {"name with a colon", bytes({5, 1, 0, 5, 1, 0, 3, 3}) + "a:b" + bytes({0, 80}), "a:b", "[a:b]:80", kNoAuth},
      {"ipv6 loopback", bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "::1",
       "[::1]:80", kNoAuth},
      {"ipv4-mapped ipv6", bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3, 31, 144}),
       "10.1.2.3", "10.1.2.3:8080", kNoAuth},
      {"udp associate", bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), {}, {}, kNoAuth + reply(7)},
      {"request version 4", bytes({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), {}, {}, kNoAuth + reply(7)},
      {"address type 7", bytes({5, 1, 0, 5, 1, 0, 7, 1, 2, 3, 4, 0, 80}), {}, {}, kNoAuth + reply(8)},
      {"greeting version 4", bytes({4, 1, 0}), {}, {}, ""},
      {"greeting cut short", bytes({5, 3, 0}), {}, {}, ""},
      {"request cut short", bytes({5, 1, 0, 5, 1}), {}, {}, kNoAuth},
      {"name cut short", bytes({5, 1, 0, 5, 1, 0, 3, 9, 'a'}), {}, {}, kNoAuth},
      {"port cut short", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0}), {}, {}, kNoAuth},
  };
  net::NetLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After a complete request the relay's first bytes may already be there; a cut-short request
    // must stay cut short.
    auto out = net::runBlocking(loop.executor(), readSocks(c.host ? c.input + "tail" : c.input));
    EXPECT_EQ(out.replied, c.replied);
    // Fatal on a mismatch, because the lines below dereference the request.
    ASSERT_EQ(out.req.has_value(), c.host.has_value());
    if (!c.host) continue;
    EXPECT_EQ(out.req->host, *c.host);
    EXPECT_EQ(out.req->target, *c.target);
    EXPECT_EQ(out.left, "tail") << "the bytes after the request belong to the relay";
  }
}

TEST(HttpHead, RequestLineAndTheBytesAroundIt) {
  // With the blank line at offset 4094, its CR LF CR LF straddles the first two 4,096-byte reads.
  std::string straddling = "GET http://h/ HTTP/1.1\r\nX: ";
  // The text before the padding is 27 bytes long, so 4,067 x's bring it to 4,094. The first read
  // then ends after the first CR LF, and the second CR LF comes with the next one. The request
  // line with its own CR LF takes 24 bytes, hence substr(24) below.
  straddling += std::string(4094 - straddling.size(), 'x') + "\r\n\r\n";
  // afterLine is everything behind the request line, with the headers, the blank line and any
  // early body bytes; afterHead is only what follows the blank line. With no headers afterLine
  // still starts with the blank line's CR LF, as in the connect case.
  struct Case {
    std::string name, input, method, target, afterLine, afterHead;
  } cases[] = {
      {"absolute get", "GET http://h/a?b HTTP/1.0\r\nHost: h\r\n\r\n", "GET", "http://h/a?b", "Host: h\r\n\r\n", ""},
      {"connect with early tls bytes", "CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01", "CONNECT", "h:443",
       "\r\n\x16\x03\x01", "\x16\x03\x01"},
      {"post with its body", "POST http://h/ HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "POST", "http://h/",
       "Content-Length: 4\r\n\r\nbody", "body"},
      {"extra spaces", "  GET   http://h/   HTTP/1.1\r\n\r\n", "GET", "http://h/", "\r\n", ""},
      {"no target", "GET\r\n\r\n", "GET", "", "\r\n", ""},
      {"request line ended by a bare LF", "GET http://h/ HTTP/1.1\nX: y\r\n\r\n", "GET", "http://h/", "X: y\r\n\r\n", ""},
      {"end split across reads", straddling, "GET", "http://h/", straddling.substr(24), ""},
  };
  net::NetLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = net::runBlocking(loop.executor(), readHead(c.input)).head;
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->afterRequestLine(), c.afterLine);
    // Bytes that came in the same read as the end of the head must not be lost: they are the start
    // of the body or of the tunnel.
    EXPECT_EQ(head->afterHead(), c.afterHead);
  }
}

TEST(HttpHead, IncompleteHeadsGiveNothing) {
  // 27 bytes of text, 100,000 of padding and 4 of line ends: a head of 100,031 bytes, spread over
  // many reads, must still be accepted.
  std::string big = "GET http://h/ HTTP/1.1\r\nX: " + std::string(100000, 'x') + "\r\n\r\n";
  struct Case {
    std::string name, input;
    bool complete;
  } cases[] = {
      {"ended before the blank line", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", false},
      {"nothing sent", "", false},
      {"a large head that ends", big, true},
  };
  net::NetLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::runBlocking(loop.executor(), readHead(c.input)).head.has_value(), c.complete);
  }
}

TEST(HttpHead, GivesUpOnceAboveTheLimitWithoutWaitingForMore) {
  // The client keeps its side open: only the size limit can end the reading before the deadline.
  net::NetLoop loop;
  // The input is kMaxHead + 9,027 bytes and has no blank line, so the head cannot complete.
  std::string input = "GET http://h/ HTTP/1.1\r\nX: " + std::string(core::kMaxHead + 9000, 'x');
  auto out = net::runBlocking(loop.executor(), readHead(input, false));
  EXPECT_FALSE(out.head.has_value());
  EXPECT_GT(out.unread, 0u) << "stopped by the end of input, not by the limit";
  // The reader may go past the limit by one 4,096-byte read at most, which leaves at least 4,931
  // of the bytes unread.
  EXPECT_LE(input.size() - out.unread, core::kMaxHead + 4096);
}
