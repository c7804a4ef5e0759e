/*
 * Runs v2ray as a child process whose configuration and log live in the object's temporary folder.
 * The constructor picks two ports, writes the JSON, starts the program and returns only once both
 * ports accept connections, so a constructed object is ready for clients. The destructor stops the
 * child before the folder is removed.
 */
#include "tests/support/v2ray_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/ports.h"

namespace testsupport {

namespace {

// Values go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string inbound(const std::string& tag, const std::string& listen, uint16_t port, const std::string& uuid,
                    int alterId) {
  std::ostringstream s;
  s << R"({"tag":")" << tag << R"(","listen":")" << listen << R"(","port":)" << port
    << R"(,"protocol":"vmess","settings":{"clients":[{"id":")" << uuid << R"(","alterId":)" << alterId
    << "}]}}";
  return s.str();
}

}  // namespace

bool v2rayAvailable(const std::string& program) {
  // A name with a slash is a path and is checked directly, as a shell would do, without searching
  // PATH.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

V2RayServer::V2RayServer(V2RayOptions opts) : opts_(std::move(opts)) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    aeadPort_ = freePort();
    // freePort() may return the same number twice, and the two inbounds cannot share one.
    do legacyPort_ = freePort();
    while (legacyPort_ == aeadPort_);
    std::ostringstream cfg;
    cfg << R"({"log":{"loglevel":")" << opts_.logLevel << R"("},"inbounds":[)"
        << inbound("aead", opts_.listen, aeadPort_, opts_.uuid, 0) << ","
        << inbound("legacy", opts_.listen, legacyPort_, opts_.uuid, opts_.legacyAlterId)
        << R"(],"outbounds":[{"protocol":"freedom","settings":{)"
        << (opts_.redirect.empty() ? std::string() : R"("redirect":")" + opts_.redirect + "\"") << "}}]}";
    auto path = dir_.file("v2ray.json");
    writeFile(path, cfg.str());
    ProcessOptions po;
    po.logPath = dir_.file("v2ray.log");
    po.workDir = dir_.path().string();
    po.ownProcessGroup = opts_.ownProcessGroup;
    std::vector<std::string> argv = opts_.runAs;
    // The prefix comes first, so its program is the one started and it launches v2ray with the
    // remaining arguments.
    argv.insert(argv.end(), {opts_.program, "-config", path});
    proc_ = std::make_unique<Process>(argv, po);
    auto limit = std::chrono::seconds(10);
    // The waits run one after the other with 10 seconds each, so an attempt can take about 20
    // seconds.
    if (waitForPort(opts_.listen, aeadPort_, limit) && waitForPort(opts_.listen, legacyPort_, limit)) return;
    // State and output are taken before the process is dropped, since they decide between another
    // attempt and an exception. A v2ray still running but not listening is not retried.
    bool died = !proc_->running();
    std::string out = proc_->output();
    proc_.reset();
    std::filesystem::remove(po.logPath);
    // A port taken between choosing and binding makes v2ray exit: try other ports.
    if (!died || out.find("address already in use") == std::string::npos)
      throw std::runtime_error("v2ray did not start: " + out);
  }
  throw std::runtime_error("v2ray did not start: no free ports");
}

protocol::NodeDescriptor V2RayServer::aeadNode(std::string id, std::string name) const {
  protocol::NodeDescriptor n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Protocol = "vmess";
  n.Address = opts_.listen;
  n.Port = aeadPort_;
  n.UUID = opts_.uuid;
  n.Network = "tcp";
  n.Extra["security"] = "aes-128-gcm";
  return n;
}

V2RayServer::~V2RayServer() {
  if (proc_ && proc_->running()) {
    proc_->signal(SIGTERM);
    // v2ray gets 5 seconds to exit after SIGTERM before it is killed.
    if (!proc_->wait(std::chrono::seconds(5))) proc_->signal(SIGKILL);
  }
  proc_.reset();
}

}  // namespace testsupport
