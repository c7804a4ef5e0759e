#include "core/connect/dynamic_node.h"

#include <charconv>

#include "core/account/endpoint.h"
#include "core/account/nodes.h"
#include "core/account/session.h"
#include "core/config/config.h"
#include "core/connect/connection.h"
#include "lib/base/log.h"
#include "lib/base/query.h"
#include "lib/net/race.h"

namespace core {

using namespace std::chrono_literals;

namespace {

net::Task<bool> sleepUnlessCancelled(net::Clock::duration d, net::EventPtr cancel) {
  if (!cancel) co_return co_await net::sleepFor(d);
  bool fired = co_await cancel->waitFor(d);
  co_return !fired;
}

// The product number: extra "product_id" when it is a whole number other than 0, else the id
// without its "api-" prefix read as a decimal number (0 when unreadable).
int64_t productID(const protocol::NodeDescriptor& n) {
  auto it = n.Extra.find("product_id");
  if (it != n.Extra.end() && it->second.is_number_integer() && it->second.get<int64_t>() != 0)
    return it->second.get<int64_t>();
  std::string_view id = n.ID;
  if (id.rfind("api-", 0) == 0) id.remove_prefix(4);
  int64_t v = 0;
  auto r = std::from_chars(id.data(), id.data() + id.size(), v);
  return r.ec == std::errc() && r.ptr == id.data() + id.size() ? v : 0;
}

// What "nodes/connect" is sent.
struct dynConnectReq {
  std::string DeviceID, DeviceName;
  std::string Platform = "mac";
  int64_t ProductID = 0;
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("device_id", &dynConnectReq::DeviceID), field("device_name", &dynConnectReq::DeviceName),
                      field("platform", &dynConnectReq::Platform), field("product_id", &dynConnectReq::ProductID)};
  }
};

// Optional only because what the pool hands back must have an empty state.
using DynCall = std::optional<base::Result<DynConnectResp>>;

// One account call of the exchange, on the pool. A refused token clears the session there, so
// that happens even when nobody waits for the answer any more.
template <class In>
DynCall dynCall(ConfigStore* config, const AcctClient* acct, const AcctEndpoint& ep, const std::string& token,
                const In& body) {
  auto r = acct->request<DynConnectResp>(ep, token, body);
  if (!r && r.error().is(errSignedOut())) clearSessionOf(*config, token);
  return r;
}

}  // namespace

PollClock realPollClock() {
  return PollClock{sleepUnlessCancelled, [] { return net::Clock::now(); }};
}

net::Clock::duration pollWait(int64_t retryAfter) {
  // Whole seconds: 1, 2 and 3 lie within the half second to three seconds allowed.
  if (retryAfter >= 1 && retryAfter <= 3) return std::chrono::seconds(retryAfter);
  return 1s;
}

net::Task<DynamicNode> acctConnectNode(DynamicNodeDeps d, protocol::NodeDescriptor node, net::EventPtr cancel,
                                       PollClock clock) {
  std::string token = d.config.current().APIToken;
  if (token.empty()) co_return DynamicNode{kSignInExpired, std::move(node)};
  int64_t product = productID(node);
  net::Context ctx{std::nullopt, cancel};

  dynConnectReq request{d.config.current().DeviceID, deviceName()};
  request.ProductID = product;
  std::function<DynCall()> ask = [config = &d.config, acct = &d.acct, token, request] {
    return dynCall(config, acct, {"POST", "nodes/connect"}, token, request);
  };
  auto call = co_await net::offloadWithin<DynCall>(d.pool, std::move(ask), ctx);
  auto deadline = clock.now() + kDynamicNodeLimit;

  for (;;) {
    if (!call) co_return DynamicNode{kConnectCancelled, std::move(node)};
    const base::Result<DynConnectResp>& r = **call;
    if (!r) {
      const base::Error& err = r.error();
      co_return DynamicNode{err.is(errSignedOut()) ? kSignInExpired : failureMsg(err), std::move(node)};
    }
    const DynConnectResp& answer = *r;
    if (answer.Status == "success") {
      auto uuid = decryptNodeUUID(answer.Node.UUID, token);
      if (uuid && !uuid->empty()) {
        node.UUID = std::move(*uuid);
        co_return DynamicNode{"", std::move(node)};
      }
      base::logf("dynamic node %d: bad credential: %v", product, uuid ? base::Error() : uuid.error());
      co_return DynamicNode{kBadCredential, std::move(node)};
    }
    if (answer.RequestID.empty() || clock.now() > deadline) co_return DynamicNode{kNodePreparing, std::move(node)};

    if (!co_await clock.sleep(pollWait(answer.RetryAfter), cancel))
      co_return DynamicNode{kConnectCancelled, std::move(node)};
    std::string path = "nodes/connect/status?product_id=" + std::to_string(product) +
                       "&request_id=" + base::queryEscape(answer.RequestID);
    std::function<DynCall()> poll = [config = &d.config, acct = &d.acct, token, path] {
      return dynCall(config, acct, {"GET", path}, token, NoBody{});
    };
    call = co_await net::offloadWithin<DynCall>(d.pool, std::move(poll), ctx);
  }
}

}  // namespace core
