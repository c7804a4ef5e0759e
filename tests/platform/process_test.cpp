// Running commands: how their endings are reported.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(Process, EndingsAreReportedLikeExitStatuses) {
  // Children inherit ignored signals (a run started with nohup or in the background ignores
  // some); the shell must be able to die of them.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) std::signal(sig, SIG_DFL);
  struct Case {
    const char* script;
    const char* want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    auto err = platform::run("sh", {"-c", c.script});
    EXPECT_EQ(err ? err.message() : "", c.want) << c.script;
    auto out = platform::output("sh", {"-c", c.script});
    EXPECT_EQ(out.ok() ? "" : out.error().message(), c.want) << c.script;
  }
}

TEST(Process, CommandsGetTheDefaultSigpipeBack) {
  // The client ignores SIGPIPE for its own sockets; a command it runs must not inherit that, or
  // a pipeline in it would never end on a closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  auto err = platform::run("sh", {"-c", "kill -PIPE $$"});
  EXPECT_EQ(err ? err.message() : "", "signal: broken pipe");
  std::signal(SIGPIPE, SIG_DFL);
}
