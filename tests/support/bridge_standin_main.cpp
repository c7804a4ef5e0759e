// The bridge + exit stand-in as a program, for the devstack:
//   bridge-standin [--listen 127.0.0.1:PORT]
// Prints "bridge stand-in listening on 127.0.0.1:PORT" once ready; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/bridge_standin.h"

int main(int argc, char** argv) {
  testsupport::BridgeStandin::Options opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      opts.listenAddr = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--listen HOST:PORT]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the loop thread starts, so it inherits it

  testsupport::BridgeStandin bridge(opts);
  if (!bridge.ok()) {
    std::fprintf(stderr, "bridge stand-in: %s\n", bridge.error().c_str());
    return 1;
  }
  std::printf("bridge stand-in listening on %s\n", bridge.addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
