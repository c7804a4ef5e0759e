// The nodes area of the account-service stand-in: the account's countries and products
// ("node"), and the credentials of dynamic products ("nodes/connect", "nodes/connect/status").
// Sealed credentials are sealed with the client's own AES-GCM code and the user's token, exactly
// as the client opens them.
#include <cctype>
#include <stdexcept>

#include "core/apicache/gcm.h"
#include "lib/base/encoding.h"
#include "tests/support/account_standin.h"

namespace testsupport {

namespace {

// Encrypts the UUID with the user's token as key and encodes the result as Base64 so it fits in
// JSON. The token must be the one the client holds, or it cannot open the credential. A sealing
// failure throws, so it cannot pass for an empty credential.
std::string sealFor(const std::string& uuid, const std::string& token) {
  auto sealed = core::gcmSeal(uuid, token);
  if (!sealed) throw std::runtime_error("account stand-in: seal: " + sealed.error().message());
  return base::base64Encode(*sealed);
}

// The credential as a user is sent it: sealed when the product says so.
std::string credentialFor(const StandinProduct& p, const std::string& token) {
  // A product without a UUID gives an empty string even when sealed is set, so the client sees no
  // credential instead of an encrypted empty one.
  if (p.uuid.empty()) return {};
  return p.sealed ? sealFor(p.uuid, token) : p.uuid;
}

// What productJson needs to know of the account asking: the token to seal with, and whether it has
// VIP and time left.
struct Viewer {
  std::string token;
  bool vip = false;
  bool hasTime = true;
};

// Locked or dynamic products are still listed, just without their credential. A VIP product seen
// by an ordinary account has an empty uuid, available 0 and lock "vip".
wire::Json productJson(const StandinProduct& p, int64_t countryID, const Viewer& v) {
  bool locked = p.vipOnly && !v.vip;
  // Dynamic products leave uuid empty here; the client gets theirs through nodes/connect.
  bool listsCredential = v.hasTime && !locked && !p.dynamic;
  wire::Json j{{"id", p.id},
               {"name", p.name},
               {"protocol", p.protocol},
               {"server", p.server},
               {"server_port", p.port},
               {"country_id", countryID},
               {"uuid", listsCredential ? credentialFor(p, v.token) : std::string()},
               {"network_type", p.network},
               {"server_name", p.serverName},
               {"alpn", ""},
               {"tls", p.tls},
               {"is_vip", p.vipOnly ? 1 : 0},
               {"weight", p.weight},
               {"status", 1},
               {"available", v.hasTime && !locked ? p.available : 0},
               {"lock", locked ? "vip" : ""},
               {"dynamic", p.dynamic ? 1 : 0},
               {"online", 1}};
  if (p.load) j["load"] = *p.load;
  // Overrides come last so that a test can replace any field computed above or add new ones.
  for (auto it = p.overrides.begin(); it != p.overrides.end(); ++it) j[it.key()] = it.value();
  return j;
}

// retryAfter is JSON so that a test can send any type in it; null leaves the field out.
wire::Json pending(const std::string& requestID, const wire::Json& retryAfter) {
  wire::Json j{{"status", "pending"}, {"request_id", requestID}};
  if (!retryAfter.is_null()) j["retry_after"] = retryAfter;
  return j;
}

// Accepts the id as a number or as text. Text that is no number or is out of range, and any other
// type, gives 0.
int64_t number(const wire::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

// Draws horizontal stripes from top to bottom. Three colours start at 0, 6 and 13 and are 7 high
// each; the extra unit of height covers the gap that integer division would leave between 12 and
// 13.
std::string standinFlag(const std::vector<std::string>& stripeColours) {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20" width="30" height="20">)";
  size_t n = stripeColours.empty() ? 1 : stripeColours.size();
  for (size_t i = 0; i < stripeColours.size(); ++i) {
    std::string colour;
    // Dropping quotes and brackets keeps the value inside the fill attribute: "#de2910" stays as
    // it is, "rgb(1,2,3)" becomes "rgb123".
    for (char c : stripeColours[i])  // colours only: "#" and hex digits, or plain letters
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '#') colour += c;
    svg += "<rect x=\"0\" y=\"" + std::to_string(i * 20 / n) + "\" width=\"30\" height=\"" +
           std::to_string(20 / n + 1) + "\" fill=\"" + colour + "\"/>";
  }
  return svg + "</svg>";
}

// Replaces all countries. Dynamic requests under way keep only a product id, so they end in 404 if
// their product is no longer there.
void AccountStandin::setCountries(std::vector<StandinCountry> countries) {
  std::lock_guard lock(mu_);
  countries_ = std::move(countries);
}

// Changes every product with this id, in whichever country, and does nothing if there is none.
// change runs with mu_ held, so it should touch only the product it is given.
void AccountStandin::updateProduct(int64_t id, const std::function<void(StandinProduct&)>& change) {
  std::lock_guard lock(mu_);
  for (auto& c : countries_)
    for (auto& p : c.products)
      if (p.id == id) change(p);
}

// Replaces the countries with three that show the different cases: sealed, VIP only, dynamic and
// plain credentials. All products share the given server and UUID.
void AccountStandin::seedDemoNodes(const std::string& host, int port, const std::string& uuid) {
  auto product = [&](int64_t id, const std::string& name) {
    StandinProduct p;
    p.id = id;
    p.name = name;
    p.server = host;
    p.port = port;
    p.uuid = uuid;
    return p;
  };
  StandinCountry hk{1, "香港", "Hong Kong", "HK", standinFlag({"#de2910"}), 1, {}};
  auto hk1 = product(101, "香港 01");
  hk1.sealed = true;
  hk1.load = 35;
  hk1.weight = 1;
  auto hkVip = product(102, "香港 VIP");
  hkVip.vipOnly = true;
  hkVip.sealed = true;
  hkVip.load = 20;
  hkVip.weight = 2;
  hk.products = {hk1, hkVip};

  StandinCountry jp{2, "日本", "Japan", "JP", standinFlag({"#ffffff", "#bc002d", "#ffffff"}), 2, {}};
  auto jpDyn = product(201, "东京 动态");
  jpDyn.dynamic = true;
  jpDyn.sealed = true;
  jpDyn.pollsUntilReady = 2;
  jpDyn.retryAfter = 1;
  jpDyn.weight = 3;
  jp.products = {jpDyn};

  StandinCountry us{3, "美国", "United States", "US", standinFlag({"#b22234", "#ffffff", "#3c3b6e"}), 3, {}};
  auto us1 = product(301, "洛杉矶 01");
  us1.load = 95;
  us1.weight = 4;
  us.products = {us1};

  setCountries({hk, jp, us});
}

// The helper lambdas read users_ and countries_ without locking, so handlers call them with mu_
// held. Handlers capture them by value because these locals end with this method.
void AccountStandin::installNodes() {
  // What the token's account may see.
  auto viewOf = [this](const std::string& email, const std::string& token) {
    const StandinUser& u = users_.at(email);
    return Viewer{token, u.isVIP == 1, u.hasTime == 1};
  };
  // The pointer leads into countries_ and is good only while the caller holds mu_.
  auto findProduct = [this](int64_t id) -> const StandinProduct* {
    for (const auto& c : countries_)
      for (const auto& p : c.products)
        if (p.id == id) return &p;
    return nullptr;
  };
  // The success answer of a dynamic request: the product with its credential.
  auto ready = [](const StandinProduct& p, const std::string& requestID, const Viewer& v) {
    wire::Json node = productJson(p, 0, v);
    // Set after productJson, which leaves uuid empty for dynamic products, so this also wins over
    // a uuid in the overrides.
    node["uuid"] = credentialFor(p, v.token);
    return ok(wire::Json{{"status", "success"}, {"request_id", requestID}, {"node", node}});
  };

  route("node", [this, viewOf](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    Viewer v = viewOf(email, c.token);
    wire::Json list = wire::Json::array();
    for (const auto& country : countries_) {
      wire::Json nodes = wire::Json::array();
      for (const auto& p : country.products) nodes.push_back(productJson(p, country.id, v));
      list.push_back(wire::Json{{"id", country.id},
                                {"name", country.name},
                                {"name_en", country.nameEn},
                                {"code", country.code},
                                {"flag_svg", country.flagSvg},
                                {"weight", country.weight},
                                {"nodes", nodes}});
    }
    return ok(list);
  });

  route("nodes/connect", [this, viewOf, findProduct, ready](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    Viewer v = viewOf(email, c.token);
    // A body that is no object or lacks product_id gives 0, which ends in the 404 below unless a
    // product has that id.
    int64_t id = c.body.is_object() && c.body.contains("product_id") ? number(c.body["product_id"]) : 0;
    const StandinProduct* p = findProduct(id);
    if (!p) return envelope(404, "节点不存在");
    if (!p->dynamic) return envelope(422, "该节点无需申请");
    if (!v.hasTime) return envelope(403, "您已经没有时长");
    if (p->vipOnly && !v.vip) return envelope(403, "该节点仅限 VIP 会员使用");
    std::string requestID = "req-" + std::to_string(nextDynRequest_++);
    // With no polls to wait for, the credential comes at once and nothing is stored, so this
    // request id cannot be polled.
    if (p->pollsUntilReady <= 0) return ready(*p, requestID, v);
    // The poll count is copied, so a later updateProduct() does not change how long this request
    // waits, though retryAfter is read afresh at each poll.
    dynRequests_[requestID] = DynRequest{email, id, p->pollsUntilReady};
    return ok(pending(requestID, p->retryAfter));
  });

  route("nodes/connect/status", [this, viewOf, findProduct, ready](const AccountCall& c) {
    std::string email;
    if (auto refused = requireSignIn(c, email)) return *refused;
    std::lock_guard lock(mu_);
    Viewer v = viewOf(email, c.token);
    auto qid = c.query.find("request_id");
    auto it = qid == c.query.end() ? dynRequests_.end() : dynRequests_.find(qid->second);
    // Another account's request gets the same answer as an unknown one.
    if (it == dynRequests_.end() || it->second.email != email) return envelope(404, "申请不存在");
    auto qproduct = c.query.find("product_id");
    // A wrong or missing product is refused before the countdown, so it uses up no poll.
    if (qproduct == c.query.end() || qproduct->second != std::to_string(it->second.product))
      return envelope(422, "节点与申请不符");
    const StandinProduct* p = findProduct(it->second.product);
    if (!p) return envelope(404, "节点不存在");
    // With pollsUntilReady 2, the first poll lowers the count to 1 and stays pending, and the
    // second reaches 0 and succeeds.
    if (--it->second.pollsLeft > 0) return ok(pending(it->first, p->retryAfter));
    // The id is copied because erasing the entry destroys it. Once delivered, the request is gone
    // and another poll gets 404.
    std::string requestID = it->first;
    dynRequests_.erase(it);
    return ready(*p, requestID, v);
  });
}

}  // namespace testsupport
