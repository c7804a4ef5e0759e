// A plain web server for tests whose servers run as programs (for example in another network
// namespace):
//   http-standin [--listen HOST:PORT]      (default 0.0.0.0:80)
// Every request is answered 200 with "HOST-HEADER TARGET from PEER-ADDRESS", so a test sees
// both what the application asked for and where the connection came from. Prints
// "http stand-in listening on port PORT" once ready; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/http_server.h"
#include "tests/support/process.h"

int main(int argc, char** argv) {
  std::string listen = "0.0.0.0:80";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--listen HOST:PORT]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts, so it inherits it
  try {
    testsupport::HttpServer server(
        [](const testsupport::HttpRequest& r) {
          auto host = r.headers.find("host");
          return testsupport::textReply(
              200, (host == r.headers.end() ? std::string("-") : host->second) + " " + r.target + " from " + r.peer);
        },
        listen);
    std::printf("http stand-in listening on port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http stand-in: %s\n", e.what());
    return 1;
  }
  return 0;
}
