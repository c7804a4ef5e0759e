// What the platform layer answers about the user and the sockets: where configuration lives
// under each system's convention (both tested here, whichever system builds), and tying a socket
// to an interface.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/common/config_folder.h"
#include "platform/socket_tie.h"

TEST(ConfigFolder, EachSystemsConvention) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string appSupport;  // macOS
    std::string xdgFolder;   // Linux
  } cases[] = {
      {nullptr, "/home/ann", "/home/ann/Library/Application Support", "/home/ann/.config"},
      {"/srv/cfg", "/home/ann", "/home/ann/Library/Application Support", "/srv/cfg"},
      {"", "/home/ann", "/home/ann/Library/Application Support", "/home/ann/.config"},
      {"/srv/cfg", nullptr, "", "/srv/cfg"},
      {nullptr, nullptr, "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(platform::appSupportFolder(c.home), c.appSupport);
    EXPECT_EQ(platform::xdgConfigFolder(c.xdg, c.home), c.xdgFolder);
  }
}

TEST(SocketTie, TiesToAnInterfaceOrGivesTheSystemsReason) {
  struct Case {
    const char* name;
    bool openSocket;
    const char* ifName;
    std::string want;  // "" for success
  } cases[] = {
      {"loopback", true, "lo", ""},
      {"an interface that is not there", true, "dvnone0", "No such device"},
      {"no socket", false, "lo", "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.openSocket ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    auto err = platform::tieSocketToInterface(fd, ::if_nametoindex(c.ifName), c.ifName);
    EXPECT_EQ(err ? err.message() : "", c.want);
    if (fd >= 0) ::close(fd);
  }
}
