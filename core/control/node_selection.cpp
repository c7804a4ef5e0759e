// Choosing the node, and the connect step.
#include <algorithm>
#include <cctype>
#include <thread>

#include "core/control/controller.h"
#include "lib/base/log.h"

namespace core {

using namespace std::chrono_literals;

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

// Opens a connection through the node in use and closes it again.
net::Task<base::Error> probeNode(exchanger& ex, std::string target) {
  auto conn = co_await ex.dialDirect(target);
  if (!conn) co_return conn.error();
  (*conn)->close();
  co_return base::Error();
}

const char* kNoTime = "您已经没有时长，请购买VIP会员";
const char* kSignInExpired = "登录已过期，请重新登录";

}  // namespace

std::string nodeLockMsg(const protocol::NodeDescriptor& n) {
  if (isVMess(n) && !n.UUID.empty()) return {};
  if (n.extraBool("available") == true && n.extraBool("dynamic") == true && isVMess(n)) return {};
  if (n.extraText("lock") == "vip" || n.extraBool("is_vip") == true) return "该节点仅限 VIP 会员使用，请购买VIP会员";
  return kNoTime;
}

void control::selectNodeHandler(const Request& req, Reply& rep) {
  selectNodeReq body;
  if (req.decodeBody(body)) body.ID.clear();

  if (body.ID.empty()) {
    changeConfig([](Config& c) {
      c.SelectedNode.clear();
      c.DirectNode = {};
    });
  } else if (body.ID == "auto") {
    // The automatic choice is made among the account's usable nodes; this build does not fetch
    // the account service's node list yet, so there is nothing to choose from.
    return writeJSON(rep, toJson({{"ok", false}, {"msg", kNoTime}}));
  } else {
    std::optional<protocol::NodeDescriptor> found;
    {
      std::lock_guard lock(acctNodesMu_);
      for (const auto& n : acctNodes_)
        if (n.ID == body.ID) found = n;
    }
    if (!found) {
      auto nodes = ex_->fetchNodes();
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
    changeConfig([&](Config& c) {
      c.SelectedNode = body.ID;
      c.DirectNode = *found;
    });
  }
  pushConfig();
  writeJSON(rep, toJson({{"ok", true}, {"selected", body.ID}}));
}

std::string control::recheckSelectedNode() {
  Config cfg = currentConfig();
  bool accountNode = cfg.SelectedNode == "auto" || cfg.SelectedNode.rfind("api-", 0) == 0;
  if (!accountNode) return {};
  if (cfg.APIToken.empty()) return kSignInExpired;
  // Account nodes come from the account service, which this build does not reach yet: keep
  // the node chosen earlier, as when that service cannot be reached.
  return {};
}

std::string control::connectNode() {
  std::lock_guard lock(connMu_);
  if (!connRunning_) {
    if (auto msg = recheckSelectedNode(); !msg.empty()) return msg;
    if (ex_->isDirect()) {
      connRunning_ = true;
      auto err = net::runBlocking(loop_.executor(), probeNode(*ex_, ipInfoTarget()));
      if (err) {
        connRunning_ = false;
        ex_->setConnected(false);
        return "节点连接失败: " + err.message();
      }
      ex_->setConnected(true);
    } else {
      connCancel_ = net::Event::create(loop_.executor());
      connRunning_ = true;
      net::asio::co_spawn(loop_.executor(), ex_->connectLoop(connCancel_), net::asio::detached);
    }
  }
  if (!ex_->isDirect()) {
    // The reply waits (up to 12 s) until the connect loop has a session. A second, parallel
    // attempt would replace the loop's session moments later and cut the connections opened on
    // it, so the loop's own attempt is awaited instead.
    auto until = std::chrono::steady_clock::now() + 12s;
    while (!ex_->connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  return {};
}

}  // namespace core
