// The account-service stand-in as a program, for the devstack and manual runs:
//   account-standin [-listen 127.0.0.1:8080] [-user EMAIL:PASSWORD]... [-verify] [-latest VERSION]
//                   [-vmess HOST:PORT] [-uuid UUID] [-balance YUAN]
// The client reaches it with "api_url": "http://127.0.0.1:8080/api". -latest sets the version the
// configuration document announces (default 1.3.0, this client's own: no update). The demo nodes
// point at the VMess server given with -vmess (default 127.0.0.1:10086) and carry -uuid as
// credential. -balance gives every -user that balance (default 0.00) for purchases with it.
#include <cstdlib>
#include <iostream>

#include "tests/support/account_standin.h"
#include "tests/support/process.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  std::vector<std::pair<std::string, std::string>> users;
  bool verify = false;
  std::string latest = "1.3.0";
  std::string vmess = "127.0.0.1:10086";
  std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  std::string balance = "0.00";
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
    } else if (opt == "-latest") {
      latest = val;
    } else if (opt == "-user") {
      auto colon = val.find(':');
      if (colon == std::string::npos) {
        std::cerr << "-user wants EMAIL:PASSWORD\n";
        return 2;
      }
      users.emplace_back(val.substr(0, colon), val.substr(colon + 1));
    } else if (opt == "-vmess") {
      vmess = val;
    } else if (opt == "-uuid") {
      uuid = val;
    } else if (opt == "-balance") {
      balance = val;
    } else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }
  testsupport::AccountStandin standin(listen);
  for (const auto& [email, password] : users) standin.addUser(email, password).balance = balance;
  standin.setVerification(verify, verify);
  standin.setVersionInfo(testsupport::StandinVersionInfo{
      .version = latest,
      .macURL = "https://www.dorvinet.example/download/Dorvinet-" + latest + ".dmg",
      .releaseNotes = "Demo release notes for " + latest + ".",
      .siteURL = "https://www.dorvinet.example"});
  auto colon = vmess.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(vmess.c_str() + colon + 1);
  if (port <= 0 || port > 65535) {
    std::cerr << "-vmess wants HOST:PORT\n";
    return 2;
  }
  standin.seedDemoNodes(vmess.substr(0, colon), port, uuid);
  std::cerr << "account service stand-in on " << standin.apiURL() << " (payment pages at " << standin.url()
            << "/pay/ORDER_NO)\n";
  testsupport::waitForStopSignal();
  return 0;
}
