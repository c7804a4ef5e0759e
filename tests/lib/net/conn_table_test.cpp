// The connection table and the owner of a connection: who closes what, on which thread, and
// when the table counts a connection as gone.
#include "lib/net/conn_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "lib/net/loop.h"
#include "lib/net/owned.h"
#include "tests/support/mem_pipe.h"

using namespace std::chrono_literals;
using net::Task;

namespace {

// A connection that records its closes and the thread they came from.
struct Conn {
  std::atomic<int> closes{0};
  std::thread::id closedOn;
  void close() {
    closedOn = std::this_thread::get_id();
    closes.fetch_add(1);
  }
};

std::thread::id loopThread(net::NetLoop& loop) {
  std::thread::id id;
  loop.runSync([&] { id = std::this_thread::get_id(); });
  return id;
}

}  // namespace

TEST(ConnTable, ClosesWhatItHoldsOnTheLoopAndCountsOwnersUntilTheyGo) {
  net::NetLoop loop;
  net::ConnTable table(loop.executor());
  auto a = std::make_shared<Conn>(), b = std::make_shared<Conn>(), later = std::make_shared<Conn>();
  std::optional<net::Owned<Conn>> ownA, ownB, ownLater;
  loop.runSync([&] {
    ownA.emplace(a, table);
    ownB.emplace(b, table);
  });
  EXPECT_EQ(table.size(), 2u);

  table.closeAll();  // from this thread: the closes are posted to the loop
  EXPECT_EQ(table.size(), 0u);
  loop.runSync([] {});
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
  EXPECT_EQ(a->closedOn, loopThread(loop));
  EXPECT_FALSE(table.waitEmpty(20ms)) << "their owners still hold them";

  loop.runSync([&] { ownLater.emplace(later, table); });  // after closeAll the table takes more
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(later->closes.load(), 0);

  loop.runSync([&] {
    ownA.reset();  // closed by the table already: its owner closes nothing more
    ownB.reset();
  });
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_FALSE(table.waitEmpty(20ms));
  loop.runSync([&] { ownLater.reset(); });  // leaves the table, closed by its owner
  EXPECT_EQ(later->closes.load(), 1);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.waitEmpty(1s));
}

TEST(ConnTable, AfterStopEveryArrivalIsClosedAtOnce) {
  net::NetLoop loop;
  net::ConnTable table(loop.executor());
  auto before = std::make_shared<Conn>(), after = std::make_shared<Conn>();
  std::optional<net::Owned<Conn>> ownBefore, ownAfter;
  loop.runSync([&] {
    ownBefore.emplace(before, table);
    table.stop();  // on the loop: closed at once
    EXPECT_EQ(before->closes.load(), 1);
    ownAfter.emplace(after, table);
    EXPECT_EQ(after->closes.load(), 1);
  });
  EXPECT_TRUE(table.stopped());
  EXPECT_EQ(table.size(), 0u);
  loop.runSync([&] {
    ownBefore.reset();
    ownAfter.reset();
  });
  EXPECT_TRUE(table.waitEmpty(1s));
}

TEST(ConnTable, AnEntryClosesOnceWhoeverGetsThereFirst) {
  net::NetLoop loop;
  net::ConnTable table(loop.executor());
  int closedByEntry = 0, closedByTable = 0;
  loop.runSync([&] {
    {
      auto entry = table.add([&] { ++closedByEntry; });
      net::ConnTable::Entry moved = std::move(entry);  // the moved-from entry holds nothing
      EXPECT_EQ(table.size(), 1u);
    }
    EXPECT_EQ(closedByEntry, 1);
    auto entry = table.add([&] { ++closedByTable; });
    table.closeAll();
    entry.close();
    entry.close();
    EXPECT_EQ(closedByTable, 1);
  });
  EXPECT_TRUE(table.waitEmpty(1s));
}

TEST(Owned, ClosesOnEveryWayOutAndHandsOnWhenMoved) {
  net::NetLoop loop;
  auto [near, far] = testsupport::memPipe(loop.executor());
  auto other = std::make_shared<Conn>();
  net::runBlocking(
      loop.executor(),
      [](testsupport::MemStreamPtr near, testsupport::MemStreamPtr far, std::shared_ptr<Conn> other) -> Task<> {
        {
          std::optional<net::Owned<testsupport::MemStream>> first;
          first.emplace(near);
          net::Owned<net::Stream> second(std::move(*first));  // a derived kind handed on as a Stream
          first.reset();
          far->setReadDeadline(net::Clock::now() + 50ms);
          std::vector<uint8_t> buf(1);
          auto r = co_await far->read(buf);
          EXPECT_TRUE(r.err.is(net::errTimeout())) << "still owned: " << r.err.message();
        }
        far->setReadDeadline(net::Clock::now() + 1s);
        std::vector<uint8_t> buf(1);
        auto r = co_await far->read(buf);
        EXPECT_TRUE(r.err.is(net::errEOF())) << "its owner went: " << r.err.message();

        net::Owned replaced(other);
        replaced = net::Owned<Conn>();  // assignment closes what it held
        EXPECT_EQ(other->closes.load(), 1);
        replaced.close();
        EXPECT_EQ(other->closes.load(), 1);
      }(near, far, other));
}
