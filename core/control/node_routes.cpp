#include "core/control/node_routes.h"

#include <algorithm>
#include <cctype>

namespace core {

namespace {

bool isVMess(const protocol::NodeDescriptor& n) {
  std::string p = n.Protocol;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  return p == "vmess";
}

struct selectNodeReq {
  std::string ID;
  static constexpr auto jsonFields() { return std::tuple{wire::field("id", &selectNodeReq::ID)}; }
};

const char* kNoTime = "您已经没有时长，请购买VIP会员";

void selectNodeHandler(const NodeDeps& d, const Request& req, Reply& rep) {
  selectNodeReq body;
  if (req.decodeBody(body)) body.ID.clear();

  if (body.ID.empty()) {
    d.config.change([](Config& c) {
      c.SelectedNode.clear();
      c.DirectNode = {};
    });
  } else if (body.ID == "auto") {
    // The automatic choice is made among the account's usable nodes; this build does not fetch
    // the account service's node list yet, so there is nothing to choose from.
    return writeJSON(rep, toJson({{"ok", false}, {"msg", kNoTime}}));
  } else {
    std::optional<protocol::NodeDescriptor> found = d.accountNodes.find(body.ID);
    if (!found) {
      auto nodes = d.engine.fetchNodes();
      if (!nodes) return writePlainError(rep, 502, nodes.error().message());
      for (const auto& n : *nodes)
        if (n.ID == body.ID && !found) found = n;
    }
    if (!found) return writePlainError(rep, 404, "node not found: " + body.ID);
    if (isVMess(*found)) {
      if (auto msg = nodeLockMsg(*found); !msg.empty()) {
        auto lock = found->Extra.find("lock");
        return writeJSON(rep, toJson({{"ok", false},
                                      {"msg", msg},
                                      {"lock", lock == found->Extra.end() ? wire::Json() : lock->second}}));
      }
    }
    d.config.change([&](Config& c) {
      c.SelectedNode = body.ID;
      c.DirectNode = *found;
    });
  }
  d.config.push();
  writeJSON(rep, toJson({{"ok", true}, {"selected", body.ID}}));
}

}  // namespace

std::optional<protocol::NodeDescriptor> AccountNodes::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& n : nodes_)
    if (n.ID == id) return n;
  return std::nullopt;
}

void AccountNodes::replace(std::vector<protocol::NodeDescriptor> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}

std::vector<protocol::NodeDescriptor> AccountNodes::list() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

std::string nodeLockMsg(const protocol::NodeDescriptor& n) {
  if (isVMess(n) && !n.UUID.empty()) return {};
  if (n.extraBool("available") == true && n.extraBool("dynamic") == true && isVMess(n)) return {};
  if (n.extraText("lock") == "vip" || n.extraBool("is_vip") == true) return "该节点仅限 VIP 会员使用，请购买VIP会员";
  return kNoTime;
}

net::Task<std::string> recheckSelectedNode(NodeDeps d) {
  Config cfg = d.config.current();
  bool accountNode = cfg.SelectedNode == "auto" || cfg.SelectedNode.rfind("api-", 0) == 0;
  if (!accountNode) co_return std::string();
  if (cfg.APIToken.empty()) co_return "登录已过期，请重新登录";
  // Account nodes come from the account service, which this build does not reach yet: keep
  // the node chosen earlier, as when that service cannot be reached.
  co_return std::string();
}

void registerNodeRoutes(Router& r, const NodeDeps& d) {
  r.post("/v1/select_node", [d](const Request& req, Reply& rep) { selectNodeHandler(d, req, rep); });
}

}  // namespace core
