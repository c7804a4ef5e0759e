// A stand-in for the account service on loopback: the {code, msg, data} envelope over HTTP at
// "<url>/api/...", accounts with passwords and optional e-mail codes, bearer tokens that expire
// and that a second sign-in revokes (code 301), cookies on the captcha and sign-in exchanges.
// Further areas (nodes, presence, the configuration document, ...) keep their own state and
// declare their paths with route().
//
// Deterministic for tests (tests shape it through the setters), plausible for a person clicking
// through the product (the program account-standin seeds demo data).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "tests/support/http_server.h"

namespace testsupport {

// One request as an area's handler sees it.
struct AccountCall {
  std::string method;
  std::string path;   // after "/api/", without the query: "login", "user/info"
  std::map<std::string, std::string> query;  // decoded
  wire::Json body;    // the JSON body (null when none or not JSON)
  std::string token;  // the bearer token, "" when none was sent
  std::string cookie; // the Cookie header as received
};

struct StandinUser {
  int64_t id = 0;
  std::string email;
  std::string password;
  std::string nickname;
  std::string expireTime = "2027-06-30 23:59:59";
  int64_t isVIP = 0;
  std::string balance = "0.00";
  std::string expireTimeVIP;
  int64_t hasTime = 1;
  int64_t checkedToday = 0;
  int64_t inviteBound = 0;
  double firstDiscount = 0;
  double firstDiscountSet = 0;
  std::string inviteCode;     // given when the account is added
  std::string boundCode;      // the inviter's code once bound
  std::string boundAt;
  std::string walletAddress;  // the TRC20 address withdrawals go to
};

// One presence call as it came in ("node/heartbeat" or "node/leave").
struct PresenceCall {
  std::string path;
  int64_t nodeID = 0;  // the body's "node_id"; 0 when absent or not an integer
  std::string token;
  bool accepted = false;  // answered code 200: a valid token and a product number above 0
  std::chrono::steady_clock::time_point at;
};

// The version members of the configuration document (GET "config"); empty ones are sent empty.
struct StandinVersionInfo {
  std::string version = {};
  std::string windowsURL = {};
  std::string macURL = {};
  std::string androidURL = {};
  std::string iosURL = {};
  std::string releaseNotes = {};
  std::string siteURL = {};
};

// One node of the nodes area (a "product" of the account service), as the stand-in holds it; what
// a user is sent depends on the user (see AccountStandin::setCountries).
struct StandinProduct {
  int64_t id = 0;
  std::string name;
  std::string protocol = "vmess";
  std::string server = "127.0.0.1";
  int64_t port = 0;
  std::string uuid;     // the VMess credential users get; "" for none
  bool sealed = false;  // sent sealed with the user's token (Base64 of nonce, ciphertext, tag)
  std::string network = "tcp";
  std::string serverName;
  int64_t tls = 0;
  bool vipOnly = false;  // users who are not VIP get no credential, "lock" "vip" and "is_vip" 1
  int64_t weight = 0;
  int64_t available = 1;
  std::optional<int64_t> load;  // left out when absent
  // A dynamic node is listed without credential; "nodes/connect" asks for one. The credential
  // comes with the `pollsUntilReady`-th status poll (0: with the answer to "nodes/connect");
  // the answers before it are "pending" with `retryAfter` (left out when null).
  bool dynamic = false;
  int pollsUntilReady = 1;
  wire::Json retryAfter = 1;
  // Members that replace (or add to) the product as sent, for shapes the fields above cannot
  // give: {"tls": 2}, {"uuid": "not base64"}, {"available": true}.
  wire::Json overrides = wire::Json::object();
};

struct StandinCountry {
  int64_t id = 0;
  std::string name;    // display name, e.g. "日本"
  std::string nameEn;  // e.g. "Japan"
  std::string code;    // e.g. "JP"
  std::string flagSvg;
  int64_t weight = 0;
  std::vector<StandinProduct> products;
};

// A plan of the shop ("combo").
struct StandinPlan {
  int64_t id = 0;
  std::string name;
  std::string price;  // yuan, two decimals: "30.00"
  int64_t day = 0;    // days of VIP time it buys
  std::string tag;
  std::string tagColor;
};

// An order of the shop. Paid through the payment page (or payOrder), it gives its plan's days.
struct StandinOrder {
  std::string orderNo;
  std::string email;
  int64_t comboID = 0;
  std::string name;
  std::string amount;        // the plan's price
  std::string actualAmount;  // what is due: the price less the account's first-purchase discount
  std::string method;  // "usdt", "alipay", "wechat"
  std::string status = "pending";  // then "paid" or "expired"
  std::string payTime;
  std::string createdAt;
  std::chrono::steady_clock::time_point made{};
};

// A support ticket. Status 0 open, 1 answered, 2 closed.
struct StandinTicket {
  int64_t id = 0;
  std::string email, title, content, createdAt, reply, repliedAt;
  int64_t status = 0;
};

struct StandinArticle {
  int64_t id = 0;
  std::string title;
  std::string content;  // HTML
  std::string createdAt;
  std::string updatedAt;
};

// "YYYY-MM-DD HH:MM:SS" `days` after `from`, or after now when `from` is empty, unreadable or past.
std::string standinExtend(const std::string& from, int64_t days);
// The same, `seconds` after.
std::string standinExtendSeconds(const std::string& from, int64_t seconds);
// The "pay_type" code of an order paid by `method`: "usdt" 1, "alipay" 2, "balance" 4, else 0.
int64_t standinPayType(const std::string& method);
// The current local time as "YYYY-MM-DD HH:MM:SS".
std::string standinNow();

// A small, safe flag: an SVG of plain coloured stripes, nothing that runs or loads.
std::string standinFlag(const std::vector<std::string>& stripeColours);

class AccountStandin {
 public:
  using Handler = std::function<HttpReply(const AccountCall&)>;

  explicit AccountStandin(const std::string& listenAddr = "127.0.0.1:0");
  ~AccountStandin();

  std::string url() const { return server_->url(); }
  std::string apiURL() const { return url() + "/api"; }

  // ---- accounts ----
  StandinUser& addUser(const std::string& email, const std::string& password);
  std::optional<StandinUser> user(const std::string& email) const;
  // What "auth_config" announces, and so which e-mail codes register and login demand.
  void setVerification(bool registerNeedsCode, bool loginNeedsCode);
  // The code last sent to an e-mail address ("" when none).
  std::string codeSentTo(const std::string& email) const;
  // Tokens given by "login" expire after this (default: one day).
  void setTokenTTL(std::chrono::seconds ttl);
  // The account is signed in on another device: its tokens are revoked (they get code 301).
  void signInElsewhere(const std::string& email);
  // The account's valid token; "" when none.
  std::string tokenOf(const std::string& email) const;
  // The account behind a valid token; nullopt when the token is unknown, expired or revoked.
  std::optional<std::string> emailOfToken(const std::string& token) const;

  // ---- presence (account_standin_presence.cpp) ----
  std::vector<PresenceCall> presenceCalls() const;
  // Waits until `until` holds for the presence calls so far, at most `limit`; false when it
  // never did.
  bool waitPresence(const std::function<bool(const std::vector<PresenceCall>&)>& until,
                    std::chrono::milliseconds limit) const;

  // ---- the configuration document (account_standin_config.cpp) ----
  void setVersionInfo(StandinVersionInfo v);
  // Its "api" member; default: this stand-in's own API URL.
  void setConfigAPI(const std::string& apiURL);
  // ---- nodes ("node", "nodes/connect", "nodes/connect/status") ----
  // Replaces the countries and their products, sent in this order. A user without time left
  // gets no credentials; VIP-only products give theirs to VIP users alone.
  void setCountries(std::vector<StandinCountry> countries);
  // Changes one product in place (nothing when there is no such product).
  void updateProduct(int64_t id, const std::function<void(StandinProduct&)>& change);
  // Demo countries (plain, sealed, VIP-only, dynamic and loaded nodes) whose products all point
  // at the VMess server `host`:`port` with credential `uuid`.
  void seedDemoNodes(const std::string& host, int port, const std::string& uuid);

  // Changes an account in place (nothing when there is no such account).
  void updateUser(const std::string& email, const std::function<void(StandinUser&)>& change);

  // ---- the shop (account_standin_shop.cpp): "combo", "pay_methods", "user/orders",
  // "user/create_order", "user/order_status", "user/buy_balance", and the payment page at
  // "<url>/pay/ORDER_NO" where a person pays an order with one click ----
  void setPlans(std::vector<StandinPlan> plans);
  // The "data" of "pay_methods" (default {"alipay":0,"wechat":0,"usdt":1,"balance":1}).
  void setPayMethods(wire::Json methods);
  // The "payment_url" new orders get instead of the stand-in's payment page; nullopt restores it.
  void setPaymentLink(std::optional<std::string> link);
  std::optional<StandinOrder> order(const std::string& orderNo) const;
  // The account's orders, oldest first.
  std::vector<StandinOrder> ordersOf(const std::string& email) const;
  // Every account's orders, oldest first.
  std::vector<StandinOrder> orders() const;
  // A pending order becomes paid (its plan's days go to the account, its first-purchase
  // discount is used up) or expired; false when there is no such pending order.
  bool payOrder(const std::string& orderNo);
  bool expireOrder(const std::string& orderNo);
  // Orders still pending `after` they were made count as paid from the next request the
  // stand-in answers on, as if the payment had arrived; nullopt (the default) waits for a payment.
  void setAutoPay(std::optional<std::chrono::milliseconds> after);
  // Stores an order as it is (records of earlier purchases): an empty order number gets the
  // next one, an empty creation time now. Returns the order number.
  std::string addOrder(StandinOrder o);

  // ---- the member area (account_standin_member.cpp): "user/invite", "user/bind_invite",
  // "user/checkin", "user/withdraw" (and /address, /apply), "user/balance_log",
  // "user/records/KIND", "article/list", "article/show", "user/ticket", "user/tickets" ----
  // The account's invitation code ("" when there is no such account).
  std::string inviteCodeOf(const std::string& email) const;
  // Adds a record of `kind` ("invitees", "rewards", "balance", "withdraw") to the account's list,
  // newest first as they are listed.
  void addRecord(const std::string& email, const std::string& kind, wire::Json record);
  void setArticles(std::vector<StandinArticle> articles);
  // A new day: every account may check in again.
  void newDay();
  // A ticket the account wrote at `createdAt` ("" for now); returns its id.
  int64_t addTicket(const std::string& email, const std::string& title, const std::string& content,
                    const std::string& createdAt = "");
  // Every account's tickets, oldest first.
  std::vector<StandinTicket> tickets() const;
  // Support answers a ticket; false when there is none with this id.
  bool replyTicket(int64_t id, const std::string& reply);

  // ---- what came in ----
  int calls(const std::string& path) const;
  std::optional<AccountCall> lastCall(const std::string& path) const;
  std::vector<AccountCall> callsTo(const std::string& path) const;

  // ---- faults ----
  // Every request to `path` gets this reply instead (an HTML page, a status, a delay, a
  // hang-up); std::nullopt removes it.
  void setFault(const std::string& path, std::optional<HttpReply> reply);

  // ---- for the areas ----
  // Declares a handler for "<api>/<path>" (exact path, any method).
  void route(const std::string& path, Handler h);
  // The envelope.
  static HttpReply envelope(int code, const std::string& msg, const wire::Json& data = wire::Json());
  static HttpReply ok(const wire::Json& data = wire::Json()) { return envelope(200, "ok", data); }
  // The reply for a request without a valid token: 301 for a revoked or expired one, else 401.
  // nullopt when `call` carries a valid token (its account's e-mail in `email`).
  std::optional<HttpReply> requireSignIn(const AccountCall& call, std::string& email) const;

 private:
  HttpReply handle(const HttpRequest& req);

  struct Token {
    std::string email;
    std::chrono::steady_clock::time_point expires;
    bool revoked = false;
  };

  mutable std::mutex mu_;
  std::map<std::string, StandinUser> users_;
  int64_t nextUserID_ = 10001;
  bool registerNeedsCode_ = false;
  bool loginNeedsCode_ = false;
  std::map<std::string, std::pair<std::string, std::string>> codes_;  // e-mail -> code, session cookie
  std::map<std::string, Token> tokens_;
  uint64_t nextToken_ = 1;
  std::chrono::seconds tokenTTL_{24 * 3600};
  std::map<std::string, std::vector<AccountCall>> log_;
  std::map<std::string, HttpReply> faults_;
  std::map<std::string, Handler> routes_;
  uint64_t nextSession_ = 1;
  std::vector<PresenceCall> presence_;
  mutable std::condition_variable presenceChanged_;
  StandinVersionInfo version_;
  std::string configAPI_;               // "" until set: the stand-in's own

  // The nodes area.
  struct DynRequest {
    std::string email;
    int64_t product = 0;
    int pollsLeft = 0;
  };
  std::vector<StandinCountry> countries_;
  std::map<std::string, DynRequest> dynRequests_;
  uint64_t nextDynRequest_ = 1;

  // The shop.
  std::vector<StandinPlan> plans_;
  wire::Json payMethods_;
  std::optional<std::string> paymentLink_;
  std::vector<StandinOrder> orders_;
  uint64_t nextOrder_ = 1;
  std::optional<std::chrono::milliseconds> autoPay_;

  // The member area: records by account and kind, articles, tickets.
  std::map<std::string, std::map<std::string, std::vector<wire::Json>>> records_;
  std::vector<StandinArticle> articles_;
  std::vector<StandinTicket> tickets_;

  std::unique_ptr<HttpServer> server_;  // last: stops before the state goes away

  // The shop's work under mu_: the order is paid, its days go to its account.
  void settleLocked(StandinOrder& o, const std::string& status);
  bool settlePending(const std::string& orderNo, const std::string& status);
  // Pays the pending orders that auto-pay says are due.
  void settleDueLocked();
  // A new pending order of `plan` with the next order number (not yet stored).
  StandinOrder newOrderLocked(const std::string& email, const StandinPlan& plan, const std::string& method);
  HttpReply payPage(const HttpRequest& req);

  void installAuth();  // login, register, codes, reset, auth_config, logout, user/info, user/password
  void installPresence();        // node/heartbeat, node/leave
  void installConfigDocument();  // config
  void installNodes();  // node, nodes/connect, nodes/connect/status (account_standin_nodes.cpp)
  void installShop();    // account_standin_shop.cpp
  void installMember();  // account_standin_member.cpp
};

}  // namespace testsupport
