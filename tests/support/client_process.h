// The client binary started for a test: its own configuration folder, its own loopback ports,
// headless unless told otherwise, stopped when the object goes away.
#pragma once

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
};

class ClientProcess {
 public:
  explicit ClientProcess(ClientOptions opts = {});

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
  std::string configPath_;
  std::string controlAddr_, socksAddr_, httpAddr_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<httpc::Client> http_;
};

}  // namespace testsupport
