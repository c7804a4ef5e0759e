#include "core/control/node_routes.h"

#include "core/connect/auto_pick.h"
#include "core/connect/node_latency.h"
#include "core/control/account_reply.h"
#include "lib/base/log.h"
#include "lib/net/async_mutex.h"
#include "lib/net/offload.h"

namespace core {

namespace {

struct selectNodeReq {
  std::string ID;
  static constexpr auto jsonFields() { return std::tuple{wire::field("id", &selectNodeReq::ID)}; }
};

void acctNodesHandler(const NodeDeps& d, const Request& req, Reply& rep) {
  auto fetched = fetchAcctNodes(d.config, d.acct, d.accountNodes, req.hangUp());
  if (!fetched.msg.empty()) return acctFail(rep, fetched.msg);
  // A refusal without a message still answers success, with nothing to show. Built in place
  // (keys in ascending order), so the lists are not copied on the way.
  wire::Json data = wire::Json::object();
  data["countries"] = std::move(fetched.countries);
  data["nodes"] = fetched.fetched ? wire::encodeValue(*fetched.nodes) : wire::Json();
  data["selected"] = d.config.current().SelectedNode;
  acctOK(rep, std::move(data));
}

// Runs on the pool: stores the selection (written to the file) and hands it to the engine.
void storeSelection(ConfigStore* config, const std::string& id, const protocol::NodeDescriptor& node) {
  config->change([&](Config& c) {
    c.SelectedNode = id;
    c.DirectNode = node;
  });
  config->push();
}

// "auto": the account's usable nodes, fetched again when signed in (a failure keeps the list
// held), and the automatic choice among them; nullopt when there is none.
net::Task<std::optional<protocol::NodeDescriptor>> pickAuto(NodeDeps d) {
  if (!d.config.current().APIToken.empty()) {
    std::function<AcctNodesFetch()> fetch = [config = &d.config, acct = &d.acct, nodes = &d.accountNodes] {
      return fetchAcctNodes(*config, *acct, *nodes);
    };
    (void)co_await net::offload<AcctNodesFetch>(d.accountPool, std::move(fetch));
  }
  auto usable = usableAcctNodes(d.accountNodes);
  if (usable.empty()) co_return std::nullopt;
  net::EventPtr noCancel;
  NodeProbe probe = probeNodeTcp;
  auto picked = co_await autoPickNode(usable, noCancel, probe);
  base::logf("auto-select: chose %s (%s:%d) among %d candidates", picked.ID, picked.Address, picked.Port,
             usable.size());
  co_return picked;
}

net::Task<> selectNodeHandler(NodeDeps d, const Request& req, Reply& rep) {
  selectNodeReq body;
  if (req.decodeBody(body)) body.ID.clear();

  protocol::NodeDescriptor node;  // none for an empty id
  if (body.ID == "auto") {
    auto picked = co_await pickAuto(d);
    if (!picked) {
      writeJSON(rep, toJson({{"ok", false}, {"msg", kNoTime}}));
      co_return;
    }
    node = std::move(*picked);
  } else if (!body.ID.empty()) {
    std::optional<protocol::NodeDescriptor> found = d.accountNodes.find(body.ID);
    if (!found) {
      // Optional only because what the pool hands back must have an empty state.
      using BrokerNodes = std::optional<base::Result<std::vector<protocol::NodeDescriptor>>>;
      std::function<BrokerNodes()> fetch = [engine = &d.engine] { return BrokerNodes(engine->fetchNodes()); };
      BrokerNodes fetched = co_await net::offload<BrokerNodes>(d.accountPool, std::move(fetch));
      const auto& nodes = *fetched;
      if (!nodes) {
        writePlainError(rep, 502, nodes.error().message());
        co_return;
      }
      for (const auto& n : *nodes)
        if (n.ID == body.ID && !found) found = n;
    }
    if (!found) {
      writePlainError(rep, 404, "node not found: " + body.ID);
      co_return;
    }
    if (isVMess(*found)) {
      if (auto msg = nodeLockMsg(*found); !msg.empty()) {
        auto lock = found->Extra.find("lock");
        writeJSON(
            rep,
            toJson({{"ok", false}, {"msg", msg}, {"lock", lock == found->Extra.end() ? wire::Json() : lock->second}}));
        co_return;
      }
    }
    node = std::move(*found);
  }
  std::function<void()> store = [config = &d.config, id = body.ID, node] { storeSelection(config, id, node); };
  co_await net::offload<void>(d.pool, std::move(store));
  writeJSON(rep, toJson({{"ok", true}, {"selected", body.ID}}));
}

// {id: milliseconds or null} for every node of the account's list as last fetched. One
// measurement runs at a time, so that two pages asking at once never hold more probes open than
// the automatic choice may; one whose caller hangs up ends at once, in line or under way.
net::Task<> nodeLatencyHandler(NodeDeps d, std::shared_ptr<net::AsyncMutex> oneAtATime, const Request& req,
                               Reply& rep) {
  auto turn = co_await oneAtATime->lock();
  if (req.cancel && req.cancel->fired()) {
    writePlainError(rep, 503, "client gone");
    co_return;
  }
  NodeList held = d.accountNodes.list();
  std::vector<protocol::NodeDescriptor> nodes(held->begin(), held->end());
  auto measured = co_await measureNodeLatencies(nodes, req.cancel, physicalProbe(d.engine));
  wire::Json out = wire::Json::object();
  for (size_t i = 0; i < nodes.size(); ++i)
    out[nodes[i].ID] = measured[i] ? wire::Json(measured[i]->count()) : wire::Json();
  writeJSON(rep, out);
}

}  // namespace

void registerNodeRoutes(Router& r, const NodeDeps& d) {
  r.anyAccount("/v1/acct/nodes", [d](const Request& req, Reply& rep) { acctNodesHandler(d, req, rep); });
  r.postAsync("/v1/select_node", [d](const Request& req, Reply& rep) { return selectNodeHandler(d, req, rep); });
  auto oneAtATime = std::make_shared<net::AsyncMutex>(d.engine.loop().executor());
  r.anyAsync("/v1/node_latency",
             [d, oneAtATime](const Request& req, Reply& rep) { return nodeLatencyHandler(d, oneAtATime, req, rep); });
}

}  // namespace core
