// The account-service stand-in as a program, for the devstack and manual runs:
//   account-standin [-listen 127.0.0.1:8080] [-user EMAIL:PASSWORD]... [-verify]
// The client reaches it with "api_url": "http://127.0.0.1:8080/api".
#include <csignal>
#include <iostream>

#include "tests/support/account_standin.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  std::vector<std::pair<std::string, std::string>> users;
  bool verify = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-verify") {
      verify = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "option " << opt << " wants a value\n";
      return 2;
    }
    std::string val = argv[++i];
    if (opt == "-listen") {
      listen = val;
    } else if (opt == "-user") {
      auto colon = val.find(':');
      if (colon == std::string::npos) {
        std::cerr << "-user wants EMAIL:PASSWORD\n";
        return 2;
      }
      users.emplace_back(val.substr(0, colon), val.substr(colon + 1));
    } else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }
  testsupport::AccountStandin standin(listen);
  for (const auto& [email, password] : users) standin.addUser(email, password);
  standin.setVerification(verify, verify);
  std::cerr << "account service stand-in on " << standin.apiURL() << "\n";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
