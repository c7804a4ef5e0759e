// The HTTP proxy's 30 s limit for a request head, on its own because it must wait that long:
// a silent client and a client that keeps sending a byte now and then are both cut off at 30 s
// from their start, without a reply.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "tests/core/proxy/raw_socket.h"
#include "tests/support/client_process.h"

using namespace std::chrono_literals;
using proxytest::RawConn;

TEST(HttpProxyDeadline, HeadMustBeCompleteWithin30Seconds) {
  testsupport::ClientProcess client;
  auto start = std::chrono::steady_clock::now();
  auto silent = RawConn::dial(client.httpAddr());
  auto trickle = RawConn::dial(client.httpAddr());
  ASSERT_TRUE(silent.send("GET http://127.0.0.1:1/ HTTP/1.1\r\n"));
  ASSERT_TRUE(trickle.send("GET http://127.0.0.1:1/ HTTP/1.1\r\nX: "));

  std::optional<std::chrono::steady_clock::duration> silentEnd, trickleEnd;
  while ((!silentEnd || !trickleEnd) && std::chrono::steady_clock::now() - start < 45s) {
    if (!trickleEnd) trickle.send("y");
    for (auto [conn, end] : {std::pair{&silent, &silentEnd}, std::pair{&trickle, &trickleEnd}}) {
      if (*end) continue;
      if (auto rest = conn->recvToClose(0ms)) {  // closed: nothing may have been answered
        EXPECT_EQ(*rest, "");
        *end = std::chrono::steady_clock::now() - start;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(silentEnd && trickleEnd) << "still open after 45 s";
  EXPECT_GE(*silentEnd, 29s);
  EXPECT_GE(*trickleEnd, 29s);
  EXPECT_LE(*silentEnd, 35s);
  EXPECT_LE(*trickleEnd, 35s);
}
