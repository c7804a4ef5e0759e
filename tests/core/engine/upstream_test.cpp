// The upstream owns its connection: it is closed when the upstream goes, whichever thread lets
// go of it, and only once ownership has really ended (a move hands it on).
#include <gtest/gtest.h>

#include <optional>

#include "core/engine/upstream.h"
#include "lib/net/loop.h"
#include "tests/support/mem_pipe.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

// The proxy's end of the connection goes into an upstream; the far end is what a server sees.
// The test keeps a reference of its own to the proxy's end, as a relay's copying task does, so
// that only a close (not the end of the last reference) ends the connection.
struct Ends {
  std::optional<core::Upstream> up;
  testsupport::MemStreamPtr near, far;
};

Ends makeUpstream(net::NetLoop& loop, bool multiplexed) {
  auto [near, far] = testsupport::memPipe(loop.executor());
  net::Owned<net::Stream> owned(near, loop.executor());
  Ends e;
  e.up.emplace(multiplexed ? core::Upstream::overStream(std::move(owned), "exit-1.example")
                           : core::Upstream::overConn(std::move(owned), "direct"));
  e.near = near;
  e.far = far;
  return e;
}

// Whether the far end sees the end of data within a second (it cannot see it before the near end
// closes: nothing else ends the pipe).
Task<bool> farSeesEnd(testsupport::MemStreamPtr far) {
  far->setReadDeadline(net::Clock::now() + 1s);
  uint8_t b;
  std::span<uint8_t> one(&b, 1);
  auto r = co_await far->read(one);
  co_return r.err.is(net::errEOF());
}

bool closedSoon(net::NetLoop& loop, const testsupport::MemStreamPtr& far) {
  return net::runBlocking(loop.executor(), farSeesEnd(far));
}

}  // namespace

TEST(Upstream, WaysAndAccessors) {
  net::NetLoop loop;
  auto conn = makeUpstream(loop, false);
  EXPECT_EQ(conn.up->via(), "direct");
  EXPECT_TRUE(conn.up->conn());
  EXPECT_FALSE(conn.up->stream());
  auto stream = makeUpstream(loop, true);
  EXPECT_EQ(stream.up->via(), "exit-1.example");
  EXPECT_TRUE(stream.up->stream());
  EXPECT_FALSE(stream.up->conn());
  loop.runSync([&] {
    conn.up.reset();
    stream.up.reset();
  });
}

TEST(Upstream, ClosedWhenItGoesOnTheLoopOrElsewhere) {
  net::NetLoop loop;
  for (bool onLoop : {true, false}) {
    SCOPED_TRACE(onLoop ? "on the loop" : "from another thread");
    auto e = makeUpstream(loop, false);
    if (onLoop)
      loop.runSync([&] { e.up.reset(); });
    else
      e.up.reset();  // the close is posted to the loop
    EXPECT_TRUE(closedSoon(loop, e.far));
  }
}

TEST(Upstream, AMoveHandsOwnershipOnAndAssignmentClosesTheReplacedOne) {
  net::NetLoop loop;
  auto a = makeUpstream(loop, false);
  auto b = makeUpstream(loop, true);
  loop.runSync([&] {
    core::Upstream moved(std::move(*a.up));
    a.up.reset();  // the moved-from shell holds nothing to close
    EXPECT_TRUE(moved.conn());
    moved = std::move(*b.up);  // a's connection goes now, b's is handed on
    EXPECT_TRUE(moved.stream());
    b.up.emplace(std::move(moved));
  });
  EXPECT_TRUE(closedSoon(loop, a.far));
  EXPECT_FALSE(closedSoon(loop, b.far)) << "b's stream is still owned";
  loop.runSync([&] { b.up.reset(); });
  EXPECT_TRUE(closedSoon(loop, b.far));
}

namespace {

Task<> useAfterClose(core::Upstream* up, core::Stats* st, net::StreamPtr client) {
  up->Close();
  up->Close();  // a second time does nothing
  uint8_t b = 'x';
  std::span<const uint8_t> one(&b, 1);
  auto w = co_await up->Write(one);
  EXPECT_TRUE(w.err.is(net::errClosed())) << w.err.message();
  co_await up->relay(client, *st);  // nothing left to relay with: returns at once
  EXPECT_EQ(st->active.load(), 0);
}

}  // namespace

TEST(Upstream, AfterCloseWritesFailAndThereIsNothingToRelay) {
  net::NetLoop loop;
  auto e = makeUpstream(loop, false);
  auto [client, app] = testsupport::memPipe(loop.executor());
  core::Stats st;
  net::runBlocking(loop.executor(), useAfterClose(&*e.up, &st, client));
  EXPECT_TRUE(closedSoon(loop, e.far));
  loop.runSync([&] { e.up.reset(); });
}
