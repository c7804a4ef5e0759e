// A whole world for the page on loopback, for browser tests, window tests and benchmarks:
//
//   - a sink: an HTTP server where every connection through a node ends up; "/bytes/N" answers
//     N bytes (and takes any request body), a request for the what-is-my-IP host
//     (whatismyip.example, the client's exit-address check) {"ip": kExitIP}, anything else a
//     short text;
//   - a real VMess server (Debian's v2ray) that sends every connection to the sink;
//   - the account service's stand-in with one user (email(), password(); not VIP, time left),
//     three countries with safe flags and the nodes of WorldNodes below, and a configuration
//     document announcing version kLatestVersion (an update is available);
//   - the client, pointed at the stand-in ("api_url"), signed out. When the test runs as root the
//     client runs as an unprivileged user, so nothing the page does (global routing, the system
//     proxy) can change this machine, and global routing is refused for want of rights.
//   - a test control: a loopback HTTP server through which a scenario changes the world.
//
// The test control (every answer is JSON; a failed action answers 500 {"error": text}):
//
//   GET  /world          {"email", "password", "latest", "spare_addr", "exit_ip", "http_addr",
//                        "socks_addr", "nodes": {key: {"id": "api-N", "name"}}}. Keys: see
//                        kWorldNodes (and the test's extra nodes). "spare_addr" is a free
//                        127.0.0.1 address a scenario may give the extra SOCKS5 listener;
//                        "exit_ip" the address the what-is-my-IP stand-in reports; "http_addr"
//                        and "socks_addr" where the client's proxies listen.
//   POST /kick           the user signs in on another device (the client's session is revoked;
//                        the client notices at its next session check).
//   POST /client/stop    stops the client (SIGTERM) and waits until it has gone.
//   POST /client/start   starts it again on the same ports with the same configuration folder
//                        and waits until its control port answers.
//   POST /traffic?down=N&up=M&rate=R
//                        starts curl through the client's SOCKS5 port: it sends M bytes to the
//                        sink through the selected node and receives N, both at most R bytes per
//                        second (no limit when R is absent). N and M are at most 256 MiB each.
//                        Answers {"id"} at once; curl runs on.
//   GET  /traffic?id=K   {"done", "exit" (curl's status, -1 while running), "received" (bytes),
//                        "output" (curl's complaint, if any)}
//   POST /load?node=KEY&value=L
//                        sets the node's load as the service reports it (no value: no load).
//   POST /latest?version=V
//                        the latest version the service announces from now on ("" for none).
//   GET  /desktop/opened {"links": [...]}: the links the client gave the desktop's browser
//                        command (a stand-in that opens nothing), oldest first.
//   POST /node?node=KEY  body {"name"} and/or {"port"}: the name the service gives the node,
//                        or the port it lists for it, from now on.
//
// The account routes change the account service's stand-in (account()); bodies are JSON, and
// "the user" is the world's user (email()):
//
//   GET  /account/token  {"token"}: the user's sign-in token at the service ("" when signed out).
//   GET  /account        the user as the service holds it: {"id", "email", "invite_code",
//                        "balance", "is_vip", "expire_time", "expire_time_vip", "checked_today",
//                        "invite_bound", "wallet_address"}.
//   POST /account        body with any of {"balance" (text), "first_discount",
//                        "first_discount_set", "is_vip", "expire_time_vip"}: changes the user.
//   POST /account/users  body {"email", "password"}: another account; answers {"invite_code"}.
//   POST /account/verification
//                        body {"register", "login"} (true/false): which e-mail codes the
//                        service demands.
//   GET  /account/code?email=E
//                        {"code"}: the code last e-mailed to E ("" when none).
//   POST /account/new_day
//                        a new day at the service: every account may check in again.
//   POST /account/orders body {"count": N (1..1000)}: N paid orders for the user, as
//                        addPaidOrders(); answers {"orders": [order numbers, newest first]}.
//   GET  /account/orders {"orders": [{"order_no", "status", "amount", "method"}]}, newest first.
//   POST /account/pay?order=NO
//                        a pending order becomes paid (as on its payment page).
//   POST /account/records
//                        body {"kind": "invitees"|"withdraw"|"rewards"|"balance", "records":
//                        [...]}: records added to the user's list, the last one listed first.
//   POST /account/plans  body [{"id", "name", "price" (text), "day", "tag", "tag_color"}]: the
//                        shop's plans.
//   POST /account/articles
//                        body [{"id", "title", "content" (HTML), "created_at", "updated_at"}]:
//                        the help articles.
//   POST /account/ticket_reply
//                        body {"id", "reply"}: support answers a ticket (ids count from 1 in
//                        the order tickets were submitted).
//
// Every action is also a member function for C++ callers. Thread safety: the control's requests
// are handled one at a time on its own thread; the member functions take the same lock, so they
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/account_standin.h"
#include "tests/support/client_process.h"

namespace pagetest {

// The world's nodes, as the picker must show them (the page's id is "api-" + id):
//   "free"      a free node, no load reported                     (香港)
//   "vip"       VIP only: the user gets no credential             (香港)
//   "nocred"    "available" 1, but neither credential nor dynamic (香港)
//   "full"      load 100                                          (日本)
//   "load80", "load50"   loads 80 and 50                          (日本)
//   "load49"    load 49                                           (新加坡)
//   "markup"    a name that is markup, load 10                    (新加坡)
// Every node with a credential leads to v2ray, and so to the sink.
struct WorldNode {
  const char* key;
  int64_t id;
  const char* name;
};
inline constexpr WorldNode kWorldNodes[] = {
    {"free", 1, "香港 01"},      {"vip", 2, "香港 VIP"},    {"nocred", 3, "香港 02"},
    {"full", 4, "东京 01"},      {"load80", 5, "东京 02"},  {"load50", 6, "大阪 01"},
    {"load49", 7, "新加坡 01"}, {"markup", 8, R"(<img src=x onerror="window.__pwned=1">)"}};

// One curl run of startTraffic().
struct TrafficRun {
  bool done = false;
  int exit = -1;          // curl's exit status once done
  uint64_t received = 0;  // bytes curl received
  std::string output;     // curl's output (its complaint when it failed)
};

inline constexpr const char* kLatestVersion = "9.9.9";
// The address the what-is-my-IP stand-in reports: the exit of every node.
inline constexpr const char* kExitIP = "203.0.113.77";

// A node a test adds to the world in a fourth country ("美国", US), at an address and port of the
// test's (a peer of its own, for example one that answers late or never). It has a credential.
struct ExtraNode {
  std::string key;
  int64_t id = 0;  // above those of kWorldNodes
  std::string name;
  std::string address;
  uint16_t port = 0;
};

struct PageWorldOptions {
  // Run the client as an unprivileged user when the test runs as root (see above).
  bool unprivileged = true;
  // The client's command line (headless by default) and what it adds to its environment; a
  // window on a virtual display is {.clientArgs = {}, .clientEnv = {{"DISPLAY", ":N"}}}.
  std::vector<std::string> clientArgs = {"-no-open"};
  std::map<std::string, std::string> clientEnv;
  std::vector<ExtraNode> extraNodes;
};

class PageWorld {
 public:
  // Starts everything and waits until each part answers; throws std::runtime_error (with what
  // the failing part said) when one does not come up.
  explicit PageWorld(PageWorldOptions opts = {});
  // Stops the test control first, then curl, the client, the stand-in, v2ray and the sink.
  ~PageWorld();
  PageWorld(const PageWorld&) = delete;
  PageWorld& operator=(const PageWorld&) = delete;

  std::string pageURL() const;     // the client's page: "http://127.0.0.1:PORT"
  std::string controlURL() const;  // the test control: "http://127.0.0.1:PORT"
  std::string email() const;
  std::string password() const;

  testsupport::AccountStandin& account();
  // The client. Its proc() is replaced by startClient().
  testsupport::ClientProcess& client();
  // The client's output over all its runs (for failure messages).
  std::string clientOutput();

  // The actions of the test control. stop/start throw std::runtime_error like ClientProcess.
  void kick();
  void stopClient();
  void startClient();
  int startTraffic(uint64_t down, uint64_t up, uint64_t bytesPerSecond = 0);  // its id
  TrafficRun traffic(int id);  // throws std::runtime_error for an unknown id
  // Every node's key, product id and name: kWorldNodes, then the extra nodes.
  std::vector<ExtraNode> nodes() const;
  // Changes the product of the node `key` in place; false when there is no such key.
  bool changeNode(const std::string& key, const std::function<void(testsupport::StandinProduct&)>& change);
  // Sets the load of the node `key`; -1: no load. False when there is no such key.
  bool setLoad(const std::string& key, int load);
  // The latest version the service announces ("" for none); the download link stays.
  void setLatestVersion(const std::string& version);
  // The links the client gave the desktop's browser command, oldest first.
  std::vector<std::string> openedLinks() const;
  // `count` paid orders for the user (page_world_account.cpp), an hour apart up to an hour ago,
  // of the stand-in's three first plans in turn, paid by USDT, Alipay, balance and WeChat in
  // turn; their order numbers, newest first (as the orders are listed).
  std::vector<std::string> addPaidOrders(int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pagetest
