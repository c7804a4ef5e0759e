/*
 * Writes a configuration file into a temporary folder, runs the client binary on it and sends
 * requests to its control API. The constructor settles the addresses, the command line and the
 * process options once, and start() uses them unchanged, so a run after stop() meets the same file
 * and ports. Unless told not to, start() waits for the control port and throws with the client's
 * output when it does not open.
 */
#include "tests/support/client_process.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "tests/support/ports.h"

namespace testsupport {

ClientProcess::ClientProcess(ClientOptions opts) {
  configPath_ = dir_.file("dorvinet-client.json");
  // Five different ports: the control API answering on the SOCKS5 port would be a confusing
  // failure of whatever test meets it.
  auto addrs = freeLoopbackAddrs(5);
  controlAddr_ = addrs[0];
  socksAddr_ = addrs[1];
  httpAddr_ = addrs[2];
  std::string broker = opts.brokerURL.empty() ? "http://" + addrs[3] : opts.brokerURL;
  std::string cfg = "{\"broker_url\":\"" + broker + "\",\"control_addr\":\"" + controlAddr_ +
                    "\",\"socks_addr\":\"" + socksAddr_ + "\",\"http_addr\":\"" + httpAddr_ +
                    "\",\"socks5_addr\":\"" + addrs[4] + "\"";
  // The comma is added here, so extraConfig holds bare members without braces or a leading comma.
  // The text is pasted in unescaped and must already be valid JSON.
  if (!opts.extraConfig.empty()) cfg += "," + opts.extraConfig;
  cfg += "}";
  writeFile(configPath_, cfg);
  for (const auto& [name, content] : opts.files) writeFile(dir_.file(name), content);
  if (!opts.runAs.empty()) {  // another user must be able to use the folder and the file
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(configPath_, std::filesystem::perms::all);
  }

  // A prefix such as setpriv has to come first: it is the program really run, and the client is
  // its argument. With the default options the line is the binary, "-no-open", "-c" and the
  // configuration path.
  argv_ = opts.runAs;
  argv_.push_back(opts.program.empty() ? buildPath("dorvinet") : opts.program);
  argv_.insert(argv_.end(), opts.args.begin(), opts.args.end());
  argv_.push_back("-c");
  argv_.push_back(configPath_);
  procOpts_.env = opts.env;
  procOpts_.unsetEnv = opts.unsetEnv;
  procOpts_.logPath = logDir_.file("output.log");  // one log for every run
  waitUntilUp_ = opts.waitUntilUp;

  httpc::ClientOptions hopts;
  hopts.timeout = std::chrono::seconds(30);
  // The control API is on loopback, so requests go to it directly and not through a proxy.
  hopts.proxyMode = httpc::ProxyMode::None;
  hopts.tryHTTP2 = false;
  http_ = std::make_unique<httpc::Client>(hopts);

  start();
}

// A second client would compete for the same ports, hence the throw. The old Process is replaced,
// so a reference taken from proc() before a restart must not be used after it.
void ClientProcess::start() {
  if (proc_ && proc_->running()) throw std::runtime_error("client already running");
  proc_ = std::make_unique<Process>(argv_, procOpts_);
  if (!waitUntilUp_) return;
  auto port = static_cast<uint16_t>(std::stoi(controlAddr_.substr(controlAddr_.rfind(':') + 1)));
  if (!waitForPort(port, std::chrono::seconds(20)))
    throw std::runtime_error("client did not come up; its output:\n" + proc_->output());
}

void ClientProcess::stop(std::chrono::milliseconds limit) {
  if (!proc_ || !proc_->running()) return;
  proc_->signal(SIGTERM);
  if (proc_->wait(limit)) return;
  proc_->signal(SIGKILL);
  // SIGKILL cannot be caught, so this wait is there to reap the process; its result is not looked
  // at.
  proc_->wait(std::chrono::seconds(10));
}

httpc::Response ClientProcess::request(const std::string& method, const std::string& path, const std::string& body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  httpc::Request req;
  req.method = method;
  req.url = url() + path;
  req.body = body;
  bool hasHost = false;
  // The name is compared exactly, so a caller's own host header must be spelled "Host" to take the
  // place of the default.
  for (const auto& [k, v] : headers)
    if (k == "Host") hasHost = true;
  if (!hasHost) headers.emplace_back("Host", controlAddr_);
  req.headers = std::move(headers);
  auto res = http_->perform(req);
  if (!res) throw std::runtime_error(res.error().message());
  return *res;
}

httpc::Response ClientProcess::get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  return request("GET", path, "", std::move(headers));
}

httpc::Response ClientProcess::post(const std::string& path, const std::string& body,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  return request("POST", path, body, std::move(headers));
}

}  // namespace testsupport
