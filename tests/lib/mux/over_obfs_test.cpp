// The multiplexer over the obfuscated transport over loopback TCP: many streams carrying data
// both ways at once through a listener that echoes, with every byte checked.
#include <gtest/gtest.h>

#include "lib/mux/session.h"
#include "lib/mux/stream.h"
#include "lib/net/loop.h"
#include "lib/net/tcp.h"
#include "lib/obfs/dial.h"
#include "tests/support/coro.h"

using namespace std::chrono_literals;
using net::Task;
namespace asio = net::asio;

namespace {

Task<> echo(mux::StreamPtr st) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await st->read(buf);
    if (r.n > 0 && (co_await st->write({buf.data(), r.n})).err) break;
    if (r.err) break;
  }
  co_await st->closeWrite();
  st->close();
}

// Accepts obfuscated connections and runs an echoing listener session on each.
Task<> serve(std::shared_ptr<net::tcp::acceptor> acc, std::shared_ptr<std::vector<std::shared_ptr<mux::Session>>> sessions) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(net::useTuple);
    if (ec) co_return;
    auto conn = co_await obfs::Accept(std::make_shared<net::TcpStream>(std::move(sock)), 5s);
    if (!conn) continue;
    sessions->push_back(mux::NewSession(ex, *conn, echo));
  }
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

TEST(MuxOverObfs, ManyStreamsBothWaysThroughAnEchoingListener) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = std::make_shared<net::tcp::acceptor>(*net::listenTcp(ex, "127.0.0.1:0"));
    auto sessions = std::make_shared<std::vector<std::shared_ptr<mux::Session>>>();
    asio::co_spawn(ex, serve(acc, sessions), asio::detached);

    auto conn = co_await obfs::DialWithLocal("127.0.0.1:" + std::to_string(acc->local_endpoint().port()),
                                             asio::ip::make_address("127.0.0.1"), 5s);
    CO_ASSERT_TRUE(conn.ok());
    auto sess = mux::NewSession(ex, *conn);

    constexpr int kStreams = 24;
    constexpr size_t kBytes = 1536 * 1024;  // beyond one stream's credit, so updates must flow
    auto left = std::make_shared<int>(kStreams);
    auto allDone = net::Event::create(ex);
    auto failures = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await sess->OpenTimeout("echo:" + std::to_string(i), 5s);
      CO_ASSERT_TRUE(st.ok());
      asio::co_spawn(ex, [](mux::StreamPtr st, int i, std::shared_ptr<std::vector<std::string>> failures) -> Task<> {
        auto data = std::make_shared<const std::vector<uint8_t>>(noise(kBytes, i));
        // The writer runs beside the reader; the echo comes back while we are still sending.
        asio::co_spawn(co_await asio::this_coro::executor, [](mux::StreamPtr st, std::shared_ptr<const std::vector<uint8_t>> data) -> Task<> {
          for (size_t off = 0; off < data->size(); off += 50000) {
            size_t n = std::min<size_t>(50000, data->size() - off);
            if ((co_await st->write({data->data() + off, n})).err) co_return;
          }
          co_await st->closeWrite();
        }(st, data), asio::detached);
        std::vector<uint8_t> back;
        std::vector<uint8_t> buf(20000);
        for (;;) {
          auto r = co_await st->read(buf);
          back.insert(back.end(), buf.begin(), buf.begin() + r.n);
          if (r.err) {
            if (!r.err.is(net::errEOF())) failures->push_back("stream " + std::to_string(i) + ": " + r.err.message());
            break;
          }
        }
        if (back != *data) failures->push_back("stream " + std::to_string(i) + ": echo differs, " +
                                              std::to_string(back.size()) + " bytes back");
        st->close();
      }(*st, i, failures), [left, allDone](std::exception_ptr) {
        if (--*left == 0) allDone->fire();
      });
    }
    bool finished = co_await allDone->waitFor(60s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(failures->empty()) << failures->front();
    EXPECT_FALSE(sess->IsClosed());
    co_await net::sleepFor(20ms);
    EXPECT_EQ(sess->activeStreams(), 0);
    CO_ASSERT_TRUE(sessions->size() == 1);
    EXPECT_EQ((*sessions)[0]->activeStreams(), 0);

    sess->Close();
    EXPECT_TRUE(co_await (*sessions)[0]->Done()->waitFor(5s)) << "the bridge side saw the end";
    acc->close();
  }());
}

}  // namespace
