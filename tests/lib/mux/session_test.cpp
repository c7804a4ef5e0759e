// Session-level behaviour: the reading task's failures, liveness, the stream table's limit,
// accepting streams, open time limits and closing.
#include <gtest/gtest.h>

#include <mutex>

#include "lib/base/log.h"
#include "lib/mux/frame.h"
#include "lib/net/loop.h"
#include "tests/lib/mux/raw_peer.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using muxtest::RawPeer;
using net::Task;
namespace asio = net::asio;

namespace {

// Captures the standard log for one test.
class LogCapture {
 public:
  LogCapture() {
    base::stdlog().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::stdlog().setSink({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shortened liveness timings for one test.
class Timings {
 public:
  Timings(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout)
      : interval_(mux::defaultPingInterval.load()), timeout_(mux::defaultPingTimeout.load()) {
    mux::defaultPingInterval = interval;
    mux::defaultPingTimeout = timeout;
  }
  ~Timings() {
    mux::defaultPingInterval = interval_;
    mux::defaultPingTimeout = timeout_;
  }

 private:
  std::chrono::nanoseconds interval_, timeout_;
};

using testsupport::runOnLoop;

TEST(MuxSession, ReadFailuresCloseTheSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;  // nullptr: nothing logged
  };
  std::vector<Case> cases = {
      {"oversized", muxtest::rawFrame(mux::kData, 1, {}, 32769), "mux: oversized frame (32769 bytes), closing session"},
      {"truncated header", {1, 2, 3}, "mux: read header: unexpected EOF"},
      {"truncated payload", muxtest::rawFrame(mux::kData, 1, {}, 10), "mux: read payload: unexpected EOF"},
      {"clean end", {}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    runOnLoop([&](net::Executor ex) -> Task<> {
      RawPeer peer(ex);
      auto st = *co_await peer.sess->Open("t");
      co_await peer.raw->write(c.bytes);
      co_await peer.raw->closeWrite();
      bool died = co_await peer.sess->Done()->waitFor(2s);
      EXPECT_TRUE(died);
      EXPECT_TRUE(peer.sess->IsClosed());
      std::vector<uint8_t> buf(4);
      auto r = co_await st->read(buf);
      EXPECT_TRUE(r.err) << "read on a stream of a dead session";
    });
    if (c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST(MuxSession, AFrameOfExactly32768BytesIsAccepted) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    std::vector<uint8_t> big(32768, 5);
    co_await peer.send(mux::kData, 1, big);
    std::vector<uint8_t> buf(32768);
    auto r = co_await net::readFull(*st, buf);
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(peer.sess->IsClosed());
    peer.sess->Close();
  });
}

TEST(MuxSession, CloseWakesWaitersAndFailsLaterOperations) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    auto full = *co_await peer.sess->Open("u");
    std::vector<uint8_t> mib(1048576);
    co_await full->write(mib);  // no credit left

    asio::steady_timer t(ex);
    t.expires_after(30ms);
    // Close from another thread, as the control pool does.
    auto sess = peer.sess;
    t.async_wait([sess](auto) { std::thread([sess] { sess->Close(); }).join(); });
    auto readWaiter = [](mux::StreamPtr st) -> Task<base::Error> {
      std::vector<uint8_t> buf(4);
      co_return (co_await st->read(buf)).err;
    };
    auto writeWaiter = [](mux::StreamPtr st) -> Task<base::Error> {
      uint8_t b = 1;
      co_return (co_await st->write({&b, 1})).err;
    };
    auto w = std::make_shared<base::Error>();
    asio::co_spawn(ex, [](mux::StreamPtr s, auto waiter, std::shared_ptr<base::Error> out) -> Task<> {
      *out = co_await waiter(s);
    }(full, writeWaiter, w), asio::detached);
    auto r = co_await readWaiter(st);
    EXPECT_TRUE(r.is(mux::errSessionClosed())) << r.message();
    co_await net::sleepFor(10ms);
    EXPECT_TRUE(w->is(mux::errSessionClosed())) << w->message();

    EXPECT_TRUE(peer.sess->Done()->fired());
    auto again = co_await peer.sess->Open("v");
    EXPECT_TRUE(!again.ok() && again.error().is(mux::errSessionClosed()));
    EXPECT_EQ(peer.sess->activeStreams(), 0);
    // The carrier was closed: the peer sees the end.
    std::vector<uint8_t> buf(64);
    net::IoResult rr;
    do rr = co_await peer.raw->read(buf); while (!rr.err);
    EXPECT_TRUE(rr.err.is(net::errEOF()));
    peer.sess->Close();  // a second close is harmless
  });
}

TEST(MuxSession, ListenerRunsTheHandlerOncePerOpenedStream) {
  runOnLoop([](net::Executor ex) -> Task<> {
    auto targets = std::make_shared<std::vector<std::string>>();
    RawPeer peer(ex, [targets](mux::StreamPtr st) -> Task<> {
      targets->push_back(st->target());
      std::vector<uint8_t> buf(16);
      auto r = co_await st->read(buf);
      if (!r.err) co_await st->write(std::span<const uint8_t>(buf.data(), r.n));
      st->close();
    });
    co_await peer.send(mux::kOpen, 5, muxtest::bytesOf("exit:1"));
    co_await peer.send(mux::kOpen, 5, muxtest::bytesOf("ignored"));
    co_await peer.send(mux::kData, 5, muxtest::bytesOf("ping"));
    auto f = co_await peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, mux::kData);
    EXPECT_EQ(f->id, 5u);
    EXPECT_EQ(f->payload, muxtest::bytesOf("ping"));
    f = co_await peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, mux::kFin);
    EXPECT_EQ(*targets, std::vector<std::string>{"exit:1"});
    peer.sess->Close();
  });
}

TEST(MuxSession, StreamTableHoldsAtMost4096Streams) {
  runOnLoop([](net::Executor ex) -> Task<> {
    // The peer's opens beyond the limit are answered with a reset.
    RawPeer listener(ex, [](mux::StreamPtr) -> Task<> { co_return; });
    std::vector<uint8_t> opens;
    for (uint32_t id = 1; id <= 4097; ++id) {
      auto f = muxtest::rawFrame(mux::kOpen, id, {});
      opens.insert(opens.end(), f.begin(), f.end());
    }
    co_await listener.raw->write(opens);
    auto f = co_await listener.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, mux::kReset);
    EXPECT_EQ(f->id, 4097u);
    EXPECT_EQ(listener.sess->activeStreams(), 4096);
    listener.sess->Close();

    // Our own opens beyond the limit fail.
    RawPeer client(ex);
    std::vector<mux::StreamPtr> keep;
    for (int i = 0; i < 4096; ++i) {
      auto st = co_await client.sess->Open("t");
      CO_ASSERT_TRUE(st.ok());
      keep.push_back(*st);
    }
    auto over = co_await client.sess->Open("t");
    CO_ASSERT_FALSE(over.ok());
    EXPECT_TRUE(over.error().is(mux::errTooManyStreams()));
    // A closed stream frees its place.
    keep.front()->close();
    EXPECT_TRUE((co_await client.sess->Open("t")).ok());
    client.sess->Close();
  });
}

TEST(MuxSession, OpenTimeoutGivesUpAndClosesTheLateStream) {
  runOnLoop([](net::Executor ex) -> Task<> {
    // A carrier that takes no more bytes: the open frame cannot go out.
    auto [a, b] = testsupport::memPipe(ex, 4);
    auto sess = mux::NewSession(ex, a);
    auto r = co_await sess->OpenTimeout("slow", 50ms);
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "mux: open timeout");
    EXPECT_TRUE(r.error().is(mux::errOpenTimeout()));
    // Once the carrier drains, the open goes out and the stream is closed with a fin.
    std::vector<uint8_t> got;
    uint8_t buf[64];
    while (got.size() < 2 * mux::kHeaderSize + 4) {
      auto rr = co_await b->read(buf);
      CO_ASSERT_TRUE(!rr.err);
      got.insert(got.end(), buf, buf + rr.n);
    }
    EXPECT_EQ(got, [] {
      auto v = muxtest::rawFrame(mux::kOpen, 1, muxtest::bytesOf("slow"));
      auto fin = muxtest::rawFrame(mux::kFin, 1, {});
      v.insert(v.end(), fin.begin(), fin.end());
      return v;
    }());
    co_await net::sleepFor(10ms);
    EXPECT_EQ(sess->activeStreams(), 0);
    // Without a hold-up the result comes back as it is.
    asio::co_spawn(ex, [](testsupport::MemStreamPtr b) -> Task<> {
      uint8_t sink[256];
      while (!(co_await b->read(sink)).err) {
      }
    }(b), asio::detached);
    auto fast = co_await sess->OpenTimeout("fast", 1s);
    EXPECT_TRUE(fast.ok());
    sess->Close();
  });
}

TEST(MuxSession, PingsAreAnsweredAndMeasured) {
  Timings t(20ms, 10s);
  runOnLoop([](net::Executor ex) -> Task<> {
    auto [a, b] = testsupport::memPipe(ex);
    auto client = mux::NewSession(ex, a);
    auto server = mux::NewSession(ex, b, [](mux::StreamPtr) -> Task<> { co_return; });
    for (int i = 0; i < 200 && (client->rtt().count() == 0 || server->rtt().count() == 0); ++i)
      co_await net::sleepFor(10ms);
    EXPECT_GT(client->rtt().count(), 0);
    EXPECT_GT(server->rtt().count(), 0);
    client->Close();
    server->Close();
  });
}

TEST(MuxSession, SilentPeerIsDroppedAfterTheSilenceLimit) {
  // Ticks every second; a silence of more than 1.5 s closes the session at the 2 s tick.
  Timings t(1s, 1500ms);
  LogCapture log;
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto start = net::Clock::now();
    // The first tick finds 1 s of silence, within the limit, and pings.
    auto ping = co_await [](RawPeer& p) -> Task<std::optional<muxtest::RawFrame>> {
      p.raw->setReadDeadline(net::Clock::now() + 5s);
      uint8_t hdr[9];
      auto r = co_await net::readFull(*p.raw, hdr);
      if (r.err) co_return std::nullopt;
      co_return muxtest::RawFrame{hdr[0], mux::getLE32(hdr + 1), {}};
    }(peer);
    CO_ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->type, mux::kPing);
    EXPECT_EQ(ping->id, 0u);
    EXPECT_FALSE(peer.sess->IsClosed());
    bool died = co_await peer.sess->Done()->waitFor(5s);
    EXPECT_TRUE(died);
    EXPECT_GE(net::Clock::now() - start, 1500ms);
  });
  EXPECT_NE(log.text().find("mux: peer silent for 2s, closing session"), std::string::npos) << log.text();
}

TEST(MuxSession, AnsweringPeerKeepsTheSessionAlivePastTheLimit) {
  // Three silence limits long; the margins leave room for a busy machine's scheduling delays.
  Timings t(100ms, 500ms);
  runOnLoop([](net::Executor ex) -> Task<> {
    auto [a, b] = testsupport::memPipe(ex);
    auto client = mux::NewSession(ex, a);
    auto server = mux::NewSession(ex, b, [](mux::StreamPtr) -> Task<> { co_return; });
    co_await net::sleepFor(1500ms);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    // Closing one side ends the other through the carrier.
    server->Close();
    EXPECT_TRUE(co_await client->Done()->waitFor(2s));
  });
}

}  // namespace
