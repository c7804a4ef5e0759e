#include "tests/page/page_world.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tests/page/world_control.h"
#include "tests/page/world_desktop.h"
#include "tests/support/http_server.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/v2ray_server.h"

namespace pagetest {

namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::StandinCountry;
using testsupport::StandinProduct;

// 268,435,456 bytes. The sink builds a body whole in memory, so this bounds its use;
// startTraffic() checks the same limit up front, because curl would count a 400 answer as a
// successful short download.
constexpr uint64_t kMaxSinkBody = 256ull << 20;
constexpr const char* kIPInfoHost = "whatismyip.example";

// "/bytes/N" answers N bytes; the client's exit-address check (the what-is-my-IP host) the
// exit's address; the rest of the world's traffic (node probes) a short text.
HttpReply sinkReply(const HttpRequest& r) {
  // The path is tested before the Host header, so a byte count works under whatever name the
  // request was made for.
  const std::string prefix = "/bytes/";
  if (r.path.rfind(prefix, 0) == 0) {
    uint64_t n = 0;
    try {
      // stoull throws when no number starts the text or when it overflows; "-1" wraps to a huge
      // value instead, which the limit below turns away.
      n = std::stoull(r.path.substr(prefix.size()));
    } catch (const std::exception&) {
      return testsupport::textReply(400, "not a byte count");
    }
    if (n > kMaxSinkBody) return testsupport::textReply(400, "too many bytes");
    HttpReply rep;
    rep.contentType = "application/octet-stream";
    rep.body.assign(n, 'x');
    return rep;
  }
  auto host = r.headers.find("host");
  if (host != r.headers.end() && host->second == kIPInfoHost) {
    HttpReply rep;
    rep.contentType = "application/json";
    rep.body = wire::dump(wire::Json{{"ip", kExitIP}, {"org", "page world exit"}});
    return rep;
  }
  return testsupport::textReply(200, "sink saw " + (host == r.headers.end() ? "" : host->second) + r.target);
}

StandinProduct node(const std::string& key, uint16_t port, const std::string& uuid) {
  for (const auto& n : kWorldNodes) {
    if (n.key != key) continue;
    StandinProduct p;
    p.id = n.id;
    p.name = n.name;
    p.port = port;
    p.uuid = uuid;
    p.weight = n.id;
    return p;
  }
  throw std::logic_error("no world node " + key);
}

// The built-in nodes share one v2ray port, and most depart from the plain `free` node in a single
// respect, such as VIP only or a fixed load. The fourth country appears only when there are extra
// nodes; these keep their own address and port but share the uuid.
std::vector<StandinCountry> worldCountries(uint16_t port, const std::string& uuid,
                                           const std::vector<ExtraNode>& extra) {
  auto free = node("free", port, uuid);
  auto vip = node("vip", port, uuid);
  vip.vipOnly = true;
  auto nocred = node("nocred", port, "");
  auto full = node("full", port, uuid);
  full.load = 100;
  auto load80 = node("load80", port, uuid);
  load80.load = 80;
  auto load50 = node("load50", port, uuid);
  load50.load = 50;
  auto load49 = node("load49", port, uuid);
  load49.load = 49;
  auto markup = node("markup", port, uuid);
  markup.load = 10;
  using testsupport::standinFlag;
  std::vector<StandinCountry> countries = {
      StandinCountry{1, "香港", "Hong Kong", "HK", standinFlag({"#de2910"}), 1, {free, vip, nocred}},
      StandinCountry{
          2, "日本", "Japan", "JP", standinFlag({"#ffffff", "#bc002d", "#ffffff"}), 2, {full, load80, load50}},
      StandinCountry{3, "新加坡", "Singapore", "SG", standinFlag({"#ef3340", "#ffffff"}), 3, {load49, markup}}};
  if (extra.empty()) return countries;
  StandinCountry us{4, "美国", "United States", "US", standinFlag({"#b22234", "#ffffff", "#3c3b6e"}), 4, {}};
  for (const auto& n : extra) {
    StandinProduct p;
    p.id = n.id;
    p.name = n.name;
    p.server = n.address;
    p.port = n.port;
    p.uuid = uuid;
    p.weight = n.id;
    us.products.push_back(p);
  }
  countries.push_back(us);
  return countries;
}

}  // namespace

// The order of the members matters: v2ray's redirect option reads sink.port(), so the sink must be
// declared, and so started, first. Destruction runs in reverse, which takes the client down before
// the servers it talks to.
struct PageWorld::Impl {
  std::mutex mu;  // the client (stop, start) and the traffic runs
  testsupport::TempDir scratch;
  testsupport::HttpServer sink{sinkReply};
  testsupport::V2RayServer v2ray{testsupport::V2RayOptions{.redirect = "127.0.0.1:" + std::to_string(sink.port())}};
  testsupport::AccountStandin account;
  WorldDesktop desktop;
  std::string email = "page@example.com";
  std::string password = "page-secret-1";
  std::unique_ptr<testsupport::ClientProcess> client;
  std::vector<std::unique_ptr<testsupport::Process>> traffic;
  std::vector<ExtraNode> extraNodes;
  std::unique_ptr<testsupport::HttpServer> control;  // last: stops first
};

PageWorld::PageWorld(PageWorldOptions opts) : impl_(std::make_unique<Impl>()) {
  auto& w = *impl_;
  w.account.addUser(w.email, w.password);
  w.extraNodes = opts.extraNodes;
  // Countries and version are set before the client exists, so its first requests already find
  // them.
  w.account.setCountries(worldCountries(w.v2ray.aeadPort(), w.v2ray.uuid(), w.extraNodes));
  setLatestVersion(kLatestVersion);

  testsupport::ClientOptions o;
  // Yields a bare JSON member without braces. The URL goes in unescaped, so it must hold no quote
  // or backslash.
  o.extraConfig = R"("api_url":")" + w.account.apiURL() + "\"";
  // The exit-address check and node probes go through the node, so v2ray sends them to the sink.
  o.env = {{"DORVINET_IPINFO_HOST", kIPInfoHost}};
  o.args = opts.clientArgs;
  // A caller's variable replaces the one set above, but PATH and the two rule URLs are assigned
  // further down and override the caller's.
  for (const auto& [name, value] : opts.clientEnv) o.env[name] = value;
  // Switching ids takes root, so under an ordinary user the client runs as that user even when
  // `unprivileged` is set.
  if (opts.unprivileged && ::geteuid() == 0)
    o.runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  // Links the client opens (payment pages, downloads) reach the desktop stand-in, not a browser.
  const char* path = std::getenv("PATH");
  o.env["PATH"] = w.desktop.binDir() + ":" + (path ? path : "/usr/bin:/bin");
  // The daily rule update stays on this machine: the sink answers it with no list.
  o.env["DORVINET_RULES_DOMAIN_URLS"] = w.sink.url() + "/rules/domains";
  o.env["DORVINET_RULES_IP_URLS"] = w.sink.url() + "/rules/ips";
  w.client = std::make_unique<testsupport::ClientProcess>(o);
  // Started last, so that no control request can arrive while `client` is still null.
  w.control = startWorldControl(*this);
}

PageWorld::~PageWorld() {
  // The control server goes before the lock is taken: if its shutdown waits for a request that
  // needs mu, as startTraffic() does, holding mu here would deadlock.
  impl_->control.reset();
  std::lock_guard lock(impl_->mu);
  // The curl runs use the client's SOCKS port, so they end before it does.
  impl_->traffic.clear();
  impl_->client.reset();
}

std::string PageWorld::pageURL() const { return impl_->client->url(); }
std::string PageWorld::controlURL() const { return impl_->control->url(); }
std::string PageWorld::email() const { return impl_->email; }
std::string PageWorld::password() const { return impl_->password; }
testsupport::AccountStandin& PageWorld::account() { return impl_->account; }
testsupport::ClientProcess& PageWorld::client() { return *impl_->client; }

std::string PageWorld::clientOutput() {
  std::lock_guard lock(impl_->mu);
  return impl_->client->proc().output();
}

void PageWorld::kick() { impl_->account.signInElsewhere(impl_->email); }

void PageWorld::stopClient() {
  std::lock_guard lock(impl_->mu);
  impl_->client->stop();
}

void PageWorld::startClient() {
  std::lock_guard lock(impl_->mu);
  impl_->client->start();
}

int PageWorld::startTraffic(uint64_t down, uint64_t up, uint64_t bytesPerSecond) {
  if (down > kMaxSinkBody || up > kMaxSinkBody) throw std::runtime_error("at most 256 MiB each way");
  std::lock_guard lock(impl_->mu);
  // The id is the run's index. Runs are removed only in the destructor, so an id stays valid for
  // the world's lifetime and also gives each upload file a name of its own.
  int id = static_cast<int>(impl_->traffic.size());
  // The name is the sink's business only: v2ray sends every connection there.
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                                   "--max-time", "300", "--socks5-hostname", impl_->client->socksAddr()};
  // curl applies this rate to each direction; 0 leaves the run unlimited.
  if (bytesPerSecond > 0) argv.insert(argv.end(), {"--limit-rate", std::to_string(bytesPerSecond)});
  if (up > 0) {
    std::string body = impl_->scratch.file("upload-" + std::to_string(id));
    testsupport::writeFile(body, std::string(up, 'u'));
    // The empty "Expect:" removes that header, so curl sends the body at once instead of pausing
    // for a "100 Continue".
    argv.insert(argv.end(), {"-H", "Expect:", "--data-binary", "@" + body});
  }
  // With --socks5-hostname the proxy gets the name unresolved, so no DNS lookup happens on this
  // side.
  argv.push_back("http://www.example.com/bytes/" + std::to_string(down));
  testsupport::ProcessOptions po;
  po.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  impl_->traffic.push_back(std::make_unique<testsupport::Process>(argv, po));
  return id;
}

TrafficRun PageWorld::traffic(int id) {
  std::lock_guard lock(impl_->mu);
  if (id < 0 || id >= static_cast<int>(impl_->traffic.size())) throw std::runtime_error("no such traffic run");
  auto& p = *impl_->traffic[id];
  TrafficRun r;
  // While curl runs, the caller gets a default TrafficRun, so `done` has to be checked before the
  // other fields mean anything.
  if (p.running()) return r;
  r.done = true;
  // The process has already ended, so a zero wait merely collects its status; -1 stands in if
  // there is none.
  r.exit = p.wait(std::chrono::milliseconds(0)).value_or(-1);
  std::string out = p.output();
  // curl's "-w" figure ends the output; anything before it is curl's complaint.
  size_t digits = out.find_last_not_of("0123456789");
  // For output ending in "failed\n1024" the last non-digit is the newline, which leaves "1024".
  // Output made of digits alone has no such position and is taken whole.
  std::string tail = digits == std::string::npos ? out : out.substr(digits + 1);
  // The tail is empty when curl printed no figure, and stoull would throw on it.
  r.received = tail.empty() ? 0 : std::stoull(tail);
  r.output = out;
  return r;
}

void PageWorld::setLatestVersion(const std::string& version) {
  impl_->account.setVersionInfo(testsupport::StandinVersionInfo{
      .version = version,
      .macURL = impl_->sink.url() + "/download/dorvinet-" + kLatestVersion + ".dmg",
      .releaseNotes = "修复了若干问题",
      .siteURL = "https://www.dorvinet.example/"});
}

std::vector<std::string> PageWorld::openedLinks() const { return impl_->desktop.opened(); }

std::vector<ExtraNode> PageWorld::nodes() const {
  std::vector<ExtraNode> out;
  // Built-in nodes are listed with port 0, not v2ray's real port; changeNode() needs just the key
  // and the id.
  for (const auto& n : kWorldNodes) out.push_back(ExtraNode{n.key, n.id, n.name, "127.0.0.1", 0});
  out.insert(out.end(), impl_->extraNodes.begin(), impl_->extraNodes.end());
  return out;
}

bool PageWorld::changeNode(const std::string& key, const std::function<void(StandinProduct&)>& change) {
  // The first match wins, and built-in nodes come first, so an extra node that reuses a built-in
  // key cannot be reached here. An unknown key changes nothing and returns false.
  for (const auto& n : nodes()) {
    if (n.key != key) continue;
    impl_->account.updateProduct(n.id, change);
    return true;
  }
  return false;
}

bool PageWorld::setLoad(const std::string& key, int load) {
  return changeNode(key, [load](StandinProduct& p) {
    // A negative load clears the value, which is not the same as a load of 0.
    if (load < 0)
      p.load.reset();
    else
      p.load = load;
  });
}

}  // namespace pagetest
