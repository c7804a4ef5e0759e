// Frames, flow control, half-close and deadlines of multiplexed streams, checked against a raw
// peer that reads and writes the frames itself.
#include <gtest/gtest.h>

#include <numeric>

#include "lib/mux/frame.h"
#include "lib/net/loop.h"
#include "tests/lib/mux/raw_peer.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using muxtest::RawFrame;
using muxtest::RawPeer;
using net::Task;
namespace asio = net::asio;

namespace {

using testsupport::runOnLoop;

// Byte i is (i * 31 + seed) mod 256. With seed 0 the run starts 0, 31, 62, and index 9 gives 279,
// stored as 23. As 31 is odd, the values repeat only after 256 bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

// Collects data frames of stream `id` until `total` bytes came; returns the frame sizes.
Task<std::vector<size_t>> collectData(RawPeer& peer, uint32_t id, size_t total) {
  std::vector<size_t> sizes;
  size_t got = 0;
  while (got < total) {
    auto f = co_await peer.next();
    // No frame ends the collection early, so callers add up the returned sizes to see whether
    // everything came.
    if (!f) break;
    // Frames of another type or stream are taken off the peer and dropped; a later next() will not
    // find them.
    if (f->type != mux::kData || f->id != id) continue;
    sizes.push_back(f->payload.size());
    got += f->payload.size();
  }
  co_return sizes;
}

TEST(MuxStream, OpenNumbersStreamsFromOneAndSendsTheTarget) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto a = co_await peer.sess->Open("first:1");
    auto b = co_await peer.sess->Open("second:2");
    CO_ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a)->id(), 1u);
    EXPECT_EQ((*b)->id(), 2u);
    // The test reads the open frames only now, after both Open calls have returned, and expects
    // them in the order of the calls.
    for (auto [id, target] : {std::pair<uint32_t, std::string>{1, "first:1"}, {2, "second:2"}}) {
      auto f = co_await peer.next();
      CO_ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->type, mux::kOpen);
      EXPECT_EQ(f->id, id);
      EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), target);
    }
    EXPECT_EQ(peer.sess->activeStreams(), 2);
    peer.sess->Close();
  });
}

TEST(MuxStream, WriteCutsIntoFramesOfAtMost32768Bytes) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();  // open
    // 100,000 bytes stay below the initial credit of 1,048,576, so the write can finish before the
    // test reads a data frame or grants credit.
    auto data = pattern(100000);
    auto w = co_await st->write(data);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 100000u);
    // A write of nothing sends nothing: the next frame is the fin.
    auto empty = co_await st->write({});
    EXPECT_FALSE(empty.err);
    // The fin marks the end of the data for the loop below, which stops only there or when no
    // frame comes.
    EXPECT_FALSE(co_await st->closeWrite());
    std::vector<size_t> sizes;
    std::vector<uint8_t> received;
    for (;;) {
      auto f = co_await peer.next();
      CO_ASSERT_TRUE(f.has_value());
      if (f->type == mux::kFin) break;
      EXPECT_EQ(f->type, mux::kData);
      EXPECT_EQ(f->id, 1u);
      sizes.push_back(f->payload.size());
      received.insert(received.end(), f->payload.begin(), f->payload.end());
    }
    // Three full frames carry 98,304 bytes, which leaves 1,696 for the last.
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(received, data);
    peer.sess->Close();
  });
}

TEST(MuxStream, CreditStopsWritesAtOneMebibyteUntilAWindowUpdate) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    // Twice the initial credit, so the write cannot finish on the credit this test hands out.
    auto data = pattern(2 * 1048576);
    auto done = std::make_shared<bool>(false);
    // The writer runs as its own coroutine because its write blocks. What it needs comes in as
    // parameters, which live in the coroutine frame; captures would die with the temporary lambda.
    // data is only a reference, so the writer must end before this test's frame goes.
    asio::co_spawn(ex, [](mux::StreamPtr st, std::vector<uint8_t>& data, std::shared_ptr<bool> done) -> Task<> {
      co_await st->write(data);
      *done = true;
    }(st, data, done), asio::detached);

    auto first = co_await collectData(peer, 1, 1048576);
    EXPECT_EQ(std::accumulate(first.begin(), first.end(), size_t{0}), 1048576u);
    EXPECT_FALSE((co_await peer.next(100ms)).has_value()) << "sent beyond the initial credit";
    EXPECT_FALSE(*done);

    // The grant raises the total allowed to 1,310,720 of 2,097,152 bytes, so 786,432 remain and
    // the write has to block again.
    co_await peer.send(mux::kWindowUpdate, 1, muxtest::le32(262144));
    auto more = co_await collectData(peer, 1, 262144);
    EXPECT_EQ(std::accumulate(more.begin(), more.end(), size_t{0}), 262144u);
    EXPECT_FALSE((co_await peer.next(100ms)).has_value()) << "sent beyond the granted credit";
    EXPECT_FALSE(*done);

    // Closing the session wakes the blocked writer.
    peer.sess->Close();
    // Gives the loop time to run the woken writer while data, which it refers to, still exists.
    co_await net::sleepFor(10ms);
    EXPECT_TRUE(*done);
  });
}

TEST(MuxStream, CreditIsCappedAtFourMebibytes) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    // 1 MiB initial + 8 MiB granted would allow 9 MiB; the cap leaves 4 MiB.
    co_await peer.send(mux::kWindowUpdate, 1, muxtest::le32(4194304));
    co_await peer.send(mux::kWindowUpdate, 1, muxtest::le32(4194304));
    // Too short a window update payload is ignored.
    std::vector<uint8_t> shortUpdate = {0xff, 0xff, 0xff};
    co_await peer.send(mux::kWindowUpdate, 1, shortUpdate);
    // The updates must be handled before the write starts. Bytes already sent would make room
    // under the cap, and more than 4 MiB could then go out in total.
    co_await net::sleepFor(20ms);
    // 6 MiB is more than the cap allows, so a correct sender stalls with 2 MiB left.
    auto data = pattern(6 * 1048576);
    asio::co_spawn(ex, [](mux::StreamPtr st, std::vector<uint8_t>& data) -> Task<> {
      co_await st->write(data);
    }(st, data), asio::detached);
    auto sizes = co_await collectData(peer, 1, 4194304);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), 4194304u);
    EXPECT_FALSE((co_await peer.next(100ms)).has_value()) << "credit above the cap";
    peer.sess->Close();
    // The writer holds data by reference; this pause lets it end after Close before data is
    // destroyed.
    co_await net::sleepFor(10ms);
  });
}

TEST(MuxStream, WindowUpdateIsSentPer262144BytesRead) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    auto chunk = pattern(32768);
    for (int i = 0; i < 8; ++i) co_await peer.send(mux::kData, 1, chunk);  // 262,144 bytes
    // A ninth frame brings the bytes received to 294,912, above the threshold. The silence checked
    // below therefore shows that bytes read count, not bytes received.
    co_await peer.send(mux::kData, 1, chunk);

    // One byte short of the threshold.
    std::vector<uint8_t> buf(262143);
    auto r = co_await net::readFull(*st, buf);
    CO_ASSERT_TRUE(!r.err);
    EXPECT_FALSE((co_await peer.next(100ms)).has_value()) << "window update before 262,144 bytes";

    // This byte brings the count read to 262,144 and sets off the update.
    uint8_t one;
    auto r1 = co_await st->read({&one, 1});
    EXPECT_EQ(r1.n, 1u);
    auto f = co_await peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, mux::kWindowUpdate);
    EXPECT_EQ(f->id, 1u);
    // The update gives back the whole amount read, as four little-endian bytes.
    EXPECT_EQ(f->payload, muxtest::le32(262144));
    peer.sess->Close();
  });
}

TEST(MuxStream, UnreadBytesAboveOneMebibyteResetTheStream) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    auto chunk = pattern(32768);
    for (int i = 0; i < 32; ++i) co_await peer.send(mux::kData, 1, chunk);  // exactly 1,048,576
    EXPECT_FALSE((co_await peer.next(50ms)).has_value()) << "reset at the limit itself";
    uint8_t extra = 7;
    co_await peer.send(mux::kData, 1, std::span<const uint8_t>(&extra, 1));
    auto f = co_await peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, mux::kReset);
    EXPECT_EQ(f->id, 1u);
    std::vector<uint8_t> buf(100);
    // The reset shows at once although 1,048,576 unread bytes had arrived. After a reset sent by
    // the peer, the buffered bytes are still handed out first.
    auto r = co_await st->read(buf);
    EXPECT_TRUE(r.err.is(mux::errStreamReset())) << r.err.message();
    auto w = co_await st->write(buf);
    EXPECT_TRUE(w.err.is(mux::errStreamReset())) << w.err.message();
    EXPECT_EQ(peer.sess->activeStreams(), 0);
    // Only the stream is given up: it leaves the table, and the session stays open.
    EXPECT_FALSE(peer.sess->IsClosed());
    peer.sess->Close();
  });
}

TEST(MuxStream, ResetFromThePeerFailsReadsAfterTheBufferedBytesAndWrites) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    co_await peer.send(mux::kData, 1, muxtest::bytesOf("abc"));
    co_await peer.send(mux::kReset, 1);
    // Lets both frames arrive before the first read, so the reset is already known while "abc" is
    // still unread.
    co_await net::sleepFor(10ms);
    std::vector<uint8_t> buf(10);
    auto r = co_await st->read(buf);
    EXPECT_EQ(r.n, 3u);
    auto r2 = co_await st->read(buf);
    EXPECT_TRUE(r2.err.is(mux::errStreamReset())) << r2.err.message();
    auto w = co_await st->write(buf);
    EXPECT_TRUE(w.err.is(mux::errStreamReset())) << w.err.message();
    // Closing a reset stream sends nothing.
    st->close();
    EXPECT_FALSE((co_await peer.next(50ms)).has_value());
    peer.sess->Close();
  });
}

TEST(MuxStream, FinEndsReadingAfterTheBufferedBytesButNotWriting) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    co_await peer.send(mux::kData, 1, muxtest::bytesOf("hello"));
    co_await peer.send(mux::kFin, 1);
    co_await net::sleepFor(10ms);
    // A buffer of three splits "hello" over two reads, 3 bytes and then 2, so the end of the
    // stream shows only on the third read.
    std::vector<uint8_t> buf(3);
    auto r = co_await st->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hel");
    r = co_await st->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "lo");
    r = co_await st->read(buf);
    EXPECT_TRUE(r.err.is(net::errEOF())) << r.err.message();
    // The peer's fin closes one direction only; data can still go the other way.
    auto w = co_await st->write(muxtest::bytesOf("still"));
    EXPECT_FALSE(w.err);
    auto f = co_await peer.next();
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, mux::kData);
    peer.sess->Close();
  });
}

TEST(MuxStream, CloseSendsOneFinAndNeverAReset) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto a = *co_await peer.sess->Open("a");
    auto b = *co_await peer.sess->Open("b");
    // Takes the two open frames away, so that the list below holds only what closing sends.
    co_await peer.next();
    co_await peer.next();
    // CloseWrite then Close: one fin.
    EXPECT_FALSE(co_await a->closeWrite());
    // Repeating closeWrite is no error and adds no second fin.
    EXPECT_FALSE(co_await a->closeWrite());
    a->close();
    // Close alone: one fin too.
    b->close();
    b->close();
    std::vector<std::pair<uint8_t, uint32_t>> seen;
    // Reads until 100 ms pass without a frame, so a second fin or a reset would end up in the list
    // and fail the comparison.
    for (;;) {
      auto f = co_await peer.next(100ms);
      if (!f) break;
      seen.emplace_back(f->type, f->id);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint32_t>>{{mux::kFin, 1}, {mux::kFin, 2}}));
    // Writes after close fail; the stream left the table, so later frames for it are ignored.
    auto w = co_await a->write(muxtest::bytesOf("x"));
    EXPECT_TRUE(w.err.is(mux::errStreamClosed())) << w.err.message();
    EXPECT_EQ(peer.sess->activeStreams(), 0);
    co_await peer.send(mux::kData, 1, muxtest::bytesOf("late"));
    co_await peer.send(mux::kWindowUpdate, 1, muxtest::le32(5));
    // Stream 77 was never opened here, and the next frame has a type the session does not know.
    // Neither may close the session.
    co_await peer.send(mux::kFin, 77);
    co_await peer.send(9, 1, muxtest::bytesOf("unknown type"));
    co_await net::sleepFor(20ms);
    EXPECT_FALSE(peer.sess->IsClosed());
    peer.sess->Close();
  });
}

TEST(MuxStream, DeadlinesWakeBlockedReadsAndWrites) {
  runOnLoop([](net::Executor ex) -> Task<> {
    RawPeer peer(ex);
    auto st = *co_await peer.sess->Open("t");
    co_await peer.next();
    // A past deadline set while a read waits wakes it.
    asio::steady_timer t(ex);
    t.expires_after(30ms);
    // The callback keeps its own copy of st, so the stream is alive when the timer fires. The read
    // below is already waiting by then.
    t.async_wait([st](auto) { st->setReadDeadline(net::Clock::now() - 1s); });
    std::vector<uint8_t> buf(8);
    auto r = co_await st->read(buf);
    EXPECT_TRUE(r.err.is(mux::errTimeout())) << r.err.message();
    // The same error matches the mux timeout and the general net one, so callers can test for
    // either.
    EXPECT_TRUE(r.err.is(net::errTimeout()));
    EXPECT_EQ(r.err.message(), "mux: i/o timeout");
    // Buffered bytes are returned even after the deadline.
    co_await peer.send(mux::kData, 1, muxtest::bytesOf("ok"));
    co_await net::sleepFor(10ms);
    r = co_await st->read(buf);
    EXPECT_EQ(r.n, 2u);
    EXPECT_FALSE(r.err);
    // A future deadline expires by itself; clearing it lets reads wait again.
    st->setReadDeadline(net::Clock::now() + 30ms);
    r = co_await st->read(buf);
    EXPECT_TRUE(r.err.is(mux::errTimeout()));
    // Without this the expired deadline would still apply, and a read that starts before "z"
    // arrives would time out.
    st->setReadDeadline(std::nullopt);
    co_await peer.send(mux::kData, 1, muxtest::bytesOf("z"));
    r = co_await st->read(buf);
    EXPECT_EQ(r.n, 1u);

    // A write waiting for credit is woken by its deadline and reports what it sent.
    auto data = pattern(1048576 + 10);
    st->setWriteDeadline(net::Clock::now() + 50ms);
    auto w = co_await st->write(data);
    EXPECT_TRUE(w.err.is(mux::errTimeout())) << w.err.message();
    EXPECT_EQ(w.n, 1048576u);
    peer.sess->Close();
  });
}

}  // namespace
