// The client binary started for a test: its own configuration folder, its own loopback ports,
// headless unless told otherwise, stopped when the object goes away.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/httpc/client.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

struct ClientOptions {
  std::string brokerURL;        // empty: a loopback port where nothing listens
  std::string extraConfig;      // more members for the configuration file, e.g. R"("mode":"tun")"
  std::vector<std::string> args = {"-no-open"};
  std::map<std::string, std::string> env;
  std::vector<std::string> unsetEnv;
  bool waitUntilUp = true;
  std::vector<std::string> runAs;  // a command prefix, e.g. {"setpriv", "--reuid=65534", ...}
  std::map<std::string, std::string> files;  // written into the configuration folder first
  std::string program;  // the client binary; empty: this build's dorvinet
};

class ClientProcess {
 public:
  explicit ClientProcess(ClientOptions opts = {});

  // Stops the client with SIGTERM (SIGKILL when it is still running after `limit`) and reaps
  // it; proc() keeps its output. Nothing happens when it is not running.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Starts it again as it was first started: the same configuration folder and file, the same
  // ports, options and environment. Waits for the control port like the constructor and throws
  // std::runtime_error the same way. The output of every run accumulates in proc().
  void start();

  Process& proc() { return *proc_; }
  const std::string& configPath() const { return configPath_; }
  std::string configDir() const { return dir_.path().string(); }
  std::string controlAddr() const { return controlAddr_; }
  std::string url() const { return "http://" + controlAddr_; }
  std::string socksAddr() const { return socksAddr_; }
  std::string httpAddr() const { return httpAddr_; }
  TempDir& dir() { return dir_; }

  // Requests to the control API with the Host header it expects (overridable in `headers`).
  httpc::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {});
  httpc::Response post(const std::string& path, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {});
  httpc::Response request(const std::string& method, const std::string& path, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers);

 private:
  TempDir dir_;
  TempDir logDir_;  // the output of every run, kept apart from the client's own files
  std::string configPath_;
  std::string controlAddr_, socksAddr_, httpAddr_;
  std::vector<std::string> argv_;
  ProcessOptions procOpts_;
  bool waitUntilUp_ = true;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<httpc::Client> http_;
};

}  // namespace testsupport
