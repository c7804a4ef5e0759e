// Choosing the physical interface's address and finding an address's interface.
#include "core/tunroute/physical.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/tunroute/interface_addresses.h"

namespace {

using tunroutetest::noAddress;
using tunroutetest::v4;
using tunroutetest::v6;

}  // namespace

TEST(PhysicalInterface, FirstUsableIPv4AddressIsChosen) {
  using List = std::vector<core::InterfaceAddress>;
  struct Case {
    const char* name;
    List addrs;
    std::string want;  // "" for the error
  } cases[] = {
      {"plain", {v4("lo", 1, "127.0.0.1", true, true), v4("en0", 2, "192.168.1.20")}, "192.168.1.20"},
      {"system order wins", {v4("en1", 3, "10.0.0.5"), v4("en0", 2, "192.168.1.20")}, "10.0.0.5"},
      {"utun names skipped", {v4("utun3", 9, "10.8.0.2"), v4("myutun", 8, "10.9.0.2"), v4("en0", 2, "192.168.1.20")},
       "192.168.1.20"},
      {"our Linux device skipped", {v4("dvtun0", 9, "10.111.222.1"), v4("eth0", 2, "192.168.1.20")}, "192.168.1.20"},
      {"down skipped", {v4("en1", 3, "10.0.0.5", false), v4("en0", 2, "192.168.1.20")}, "192.168.1.20"},
      {"link-local skipped", {v4("en0", 2, "169.254.10.1"), v4("en0", 2, "192.168.1.20")}, "192.168.1.20"},
      {"loopback address on a plain interface skipped", {v4("dummy", 4, "127.0.0.2"), v4("en0", 2, "172.16.0.1")},
       "172.16.0.1"},
      {"multicast skipped", {v4("en0", 2, "224.0.0.1"), v4("en0", 2, "172.16.0.1")}, "172.16.0.1"},
      {"IPv6 and addressless entries skipped", {noAddress("en0", 2), v6("en0", 2, "2001:db8::1"), v4("en0", 2, "172.16.0.1")},
       "172.16.0.1"},
      {"IPv4-mapped counts", {v6("en0", 2, "::ffff:192.0.2.33")}, "192.0.2.33"},
      {"nothing usable", {v4("lo", 1, "127.0.0.1", true, true), v4("utun0", 5, "10.111.222.1"), v4("en0", 2, "169.254.1.1")},
       ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = core::choosePhysicalIP(c.addrs);
    // An empty want selects the error branch. The ASSERT comes before error() or the value is
    // read, and a failure there ends the whole test, not just this case.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no usable physical IPv4 address found");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PhysicalInterface, InterfaceIndexIsTheFirstExactMatch) {
  std::vector<core::InterfaceAddress> addrs = {v4("lo", 1, "127.0.0.1", true, true), v4("en0", 2, "192.168.1.20"),
                                               v6("en0", 2, "2001:db8::1"), v4("en5", 7, "192.168.1.20")};
  EXPECT_EQ(core::interfaceIndexForIP(addrs, "192.168.1.20"), 2u);
  EXPECT_EQ(core::interfaceIndexForIP(addrs, "2001:db8::1"), 2u);
  EXPECT_EQ(core::interfaceIndexForIP(addrs, "127.0.0.1"), 1u);
  // Zero stands for no match, and text that is no address gets the same answer instead of an
  // error.
  EXPECT_EQ(core::interfaceIndexForIP(addrs, "192.168.1.21"), 0u);
  EXPECT_EQ(core::interfaceIndexForIP(addrs, "not an address"), 0u);
  EXPECT_EQ(core::interfaceIndexForIP(addrs, ""), 0u);
}

TEST(PhysicalInterface, TheSystemListHoldsLoopback) {
  auto addrs = core::listInterfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().message();
  // The expected index is asked from the system by name, so the test does not rely on a fixed
  // number.
  EXPECT_EQ(core::interfaceIndexForIP(*addrs, "127.0.0.1"), ::if_nametoindex("lo"));
}

TEST(PhysicalInterface, AnAddressOnNoInterfaceLeavesTheSocketUnbound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(core::bindSocketToPhysical(fd, "192.0.2.254"));
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  // The kernel reports length 0 for a socket bound to no device, and the name is then taken as
  // empty without looking at the buffer.
  EXPECT_EQ(std::string(name, len > 0 ? std::strlen(name) : 0), "");
  ::close(fd);
}
