/*
 * Lets a test read and change a running PageWorld over HTTP. Each request reaches handle, which
 * tries its own routes first, passes the rest to handleAccountControl, and answers 404 when
 * neither knows the method and path. Handlers report unusable input by throwing, and the server
 * callback turns that into a reply.
 */
#include "tests/page/world_control.h"

#include <map>
#include <stdexcept>
#include <string>

#include "lib/base/json.h"
#include "tests/page/page_world.h"
#include "tests/page/world_control_account.h"
#include "tests/support/http_query.h"
#include "tests/support/ports.h"

namespace pagetest {

namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// An absent or empty member gives the fallback. The used count catches trailing characters: "12x"
// parses as 12 with used at 2 against a size of 3, so it throws. Text that does not start with a
// number makes stoull itself throw.
uint64_t number(const std::map<std::string, std::string>& q, const std::string& name, uint64_t fallback) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return fallback;
  size_t used = 0;
  uint64_t v = std::stoull(it->second, &used);
  if (used != it->second.size()) throw std::runtime_error(name + " is not a number");
  return v;
}

using testsupport::replyJson;

wire::Json worldFacts(PageWorld& w) {
  wire::Json nodes = wire::Json::object();
  for (const auto& n : w.nodes()) nodes[n.key] = {{"id", "api-" + std::to_string(n.id)}, {"name", n.name}};
  return {{"email", w.email()},
          {"password", w.password()},
          {"latest", kLatestVersion},
          {"spare_addr", testsupport::freeLoopbackAddr()},
          {"exit_ip", kExitIP},
          {"http_addr", w.client().httpAddr()},
          {"socks_addr", w.client().socksAddr()},
          {"nodes", nodes}};
}

HttpReply handle(PageWorld& w, const HttpRequest& r) {
  auto q = testsupport::queryMembers(r.target);
  bool post = r.method == "POST";
  if (r.path == "/world" && r.method == "GET") return replyJson(worldFacts(w));
  if (r.path == "/kick" && post) {
    w.kick();
    return replyJson({{"ok", true}});
  }
  if (r.path == "/client/stop" && post) {
    w.stopClient();
    return replyJson({{"ok", true}});
  }
  if (r.path == "/client/start" && post) {
    w.startClient();
    return replyJson({{"ok", true}});
  }
  if (r.path == "/traffic" && post)
    return replyJson({{"id", w.startTraffic(number(q, "down", 0), number(q, "up", 0), number(q, "rate", 0))}});
  if (r.path == "/traffic" && r.method == "GET") {
    auto t = w.traffic(static_cast<int>(number(q, "id", 0)));
    return replyJson({{"done", t.done}, {"exit", t.exit}, {"received", t.received}, {"output", t.output}});
  }
  if (r.path == "/load" && post) {
    auto value = q.find("value");
    // A missing or empty value passes -1 to setLoad, which keeps it apart from "value=0", passed
    // on as a load of 0.
    int load = value == q.end() || value->second.empty() ? -1 : static_cast<int>(number(q, "value", 0));
    // Indexing q adds an empty entry for an absent member, so a request without a node looks up
    // the node named "".
    if (!w.setLoad(q["node"], load)) return replyJson({{"error", "no such node: " + q["node"]}}, 404);
    return replyJson({{"ok", true}});
  }
  if (r.path == "/latest" && post) {
    w.setLatestVersion(q["version"]);
    return replyJson({{"ok", true}});
  }
  if (auto reply = handleAccountControl(w, r)) return *reply;
  return replyJson({{"error", "no such action: " + r.method + " " + r.path}}, 404);
}

}  // namespace

std::unique_ptr<testsupport::HttpServer> startWorldControl(PageWorld& world) {
  return std::make_unique<testsupport::HttpServer>([&world](const HttpRequest& r) {
    // Catching here gives a scenario the reason as a 500 with an "error" member, whichever route
    // threw.
    try {
      return handle(world, r);
    } catch (const std::exception& e) {
      return replyJson({{"error", e.what()}}, 500);
    }
  });
}

}  // namespace pagetest
