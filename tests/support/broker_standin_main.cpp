// The broker stand-in as a program, for the devstack and manual runs:
//   broker-standin [-listen 127.0.0.1:2078] [-bridge NAME=HOST:PORT]... [-exit HOSTNAME]
//                  [-nodes FILE.json]  (a JSON array of node records)
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/broker_standin.h"
#include "tests/support/process.h"

// Options are read in pairs, each with its value. The exit status is 2 for a wrong option, 1 for a
// nodes file that does not parse and 0 after a stop signal.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:2078", exitHost = "exit-1.example", nodesFile;
  std::vector<protocol::BridgeDescriptor> bridges;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "-listen") {
      listen = val;
    } else if (opt == "-exit") {
      exitHost = val;
    } else if (opt == "-nodes") {
      nodesFile = val;
    } else if (opt == "-bridge") {
      auto eq = val.find('=');
      if (eq == std::string::npos) {
        std::cerr << "-bridge wants NAME=HOST:PORT\n";
        return 2;
      }
      bridges.push_back({val.substr(0, eq), val.substr(eq + 1), ""});
    } else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }
  testsupport::BrokerStandin broker(listen);
  protocol::RouteResponse routes;
  routes.Exit.Hostname = exitHost;
  routes.Bridges = bridges;
  broker.setRoutes(routes);
  if (!nodesFile.empty()) {
    std::ifstream in(nodesFile);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<protocol::NodeDescriptor> nodes;
    if (auto err = wire::unmarshal(ss.str(), nodes)) {
      std::cerr << "nodes file: " << err.message() << "\n";
      return 1;
    }
    broker.setNodes(nodes);
  }
  // Printed after the routes and nodes are set, so whoever waits for this line finds both in
  // place.
  std::cerr << "broker stand-in on " << broker.url() << "\n";
  testsupport::waitForStopSignal();
  return 0;
}
