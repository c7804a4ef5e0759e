/*
 * Answers JSON-RPC calls sent by POST, with users, routes and nodes that tests set beforehand.
 * handle parses a call, records it, applies a planned failure if there is one, and only then runs
 * the method. A client first gets a token through v1.authenticate and must send it with
 * v1.get_routes and v1.get_nodes. One mutex guards all the state and is held for the whole of a
 * recorded call, so setters take effect between calls.
 */
#include "tests/support/broker_standin.h"

#include <ctime>

#include "lib/jrpc/client.h"

namespace testsupport {

namespace {

std::string errorReply(const std::string& text, uint64_t id) {
  jrpc::Response r;
  r.Error = text;
  r.ID = id;
  return wire::marshal(r);
}

// The value is marshalled on its own first and its text placed in the response, which is then
// marshalled around it.
template <class T>
std::string resultReply(const T& value, uint64_t id) {
  jrpc::Response r;
  r.Result.text = wire::marshal(value);
  r.ID = id;
  return wire::marshal(r);
}

}  // namespace

BrokerStandin::BrokerStandin(const std::string& listenAddr) {
  // Set before the server starts, so even the first request finds a route.
  routes_.Exit.Hostname = "exit-1.example";
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handle(r); }, listenAddr);
}

// Replaces the secret of a known uid. Tokens already given out keep working, since validToken
// checks just that the uid exists.
void BrokerStandin::addUser(uint64_t uid, const std::string& secret) {
  std::lock_guard lock(mu_);
  users_[uid] = secret;
}
void BrokerStandin::setRoutes(protocol::RouteResponse routes) {
  std::lock_guard lock(mu_);
  routes_ = std::move(routes);
}
void BrokerStandin::setNodes(std::vector<protocol::NodeDescriptor> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}
void BrokerStandin::setTokenTTL(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  tokenTTL_ = ttl;
}
// With times 2, the next two calls of the method fail and the third runs normally; a new call
// replaces the remaining count.
void BrokerStandin::failNext(const std::string& method, const std::string& errorText, int times) {
  std::lock_guard lock(mu_);
  failures_[method] = {errorText, times};
}
// Unlike failNext, this lasts until it is called again with status 0.
void BrokerStandin::setHTTPFailure(const std::string& method, int status, const std::string& body) {
  std::lock_guard lock(mu_);
  if (status == 0)
    httpFailures_.erase(method);
  else
    httpFailures_[method] = {status, body};
}
int BrokerStandin::calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}
std::string BrokerStandin::lastParams(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = lastParams_.find(method);
  return it == lastParams_.end() ? std::string() : it->second;
}
std::vector<uint64_t> BrokerStandin::lastIDs() const {
  std::lock_guard lock(mu_);
  return ids_;
}

HttpReply BrokerStandin::handle(const HttpRequest& req) {
  if (req.method == "GET" && req.path == "/v1/info") return jsonReply(R"({"service":"broker-standin"})");
  if (req.method != "POST") return textReply(405, "method not allowed\n");
  jrpc::Request call;
  if (wire::unmarshal(req.body, call)) return textReply(400, "bad request\n");

  std::lock_guard lock(mu_);
  // Recorded before the failures apply, so failed and unknown methods count too; a body that does
  // not parse is not counted.
  ++calls_[call.Method];
  lastParams_[call.Method] = call.Params.text;
  ids_.push_back(call.ID);
  // Checked first, so while an HTTP failure is set the count from failNext is not used up.
  if (auto it = httpFailures_.find(call.Method); it != httpFailures_.end())
    return textReply(it->second.first, it->second.second);
  if (auto it = failures_.find(call.Method); it != failures_.end() && it->second.second > 0) {
    --it->second.second;
    return jsonReply(errorReply(it->second.first, call.ID));
  }

  auto validToken = [&](const protocol::Token& t) -> std::string {
    if (!users_.count(t.UID) || t.Sig[0] != 0x5a) return "bad token";
    // A token is refused from the very second in Exp, so a lifetime of 0 gives one that has
    // already expired.
    if (t.Exp <= std::time(nullptr)) return "token expired";
    return {};
  };

  if (call.Method == "v1.register_user") {
    // Braced values are evaluated left to right, so the secret carries the new number: after 7
    // comes uid 8 with "secret-8".
    protocol::RegisterResult r{++nextUID_, "secret-" + std::to_string(nextUID_)};
    users_[r.UID] = r.Secret;
    return jsonReply(resultReply(r, call.ID));
  }
  if (call.Method == "v1.authenticate") {
    protocol::AuthRequest a;
    if (wire::unmarshal(call.Params.text, a)) return jsonReply(errorReply("bad params", call.ID));
    auto it = users_.find(a.UID);
    if (it == users_.end() || it->second != a.Secret) return jsonReply(errorReply("invalid credentials", call.ID));
    protocol::AuthResponse r;
    r.Token.UID = a.UID;
    r.Token.Exp = std::time(nullptr) + tokenTTL_.count();
    r.Token.Sig.fill(0x5a);
    return jsonReply(resultReply(r, call.ID));
  }
  if (call.Method == "v1.get_routes" || call.Method == "v1.get_nodes") {
    protocol::GetRoutesRequest g;  // both requests carry just the token
    if (wire::unmarshal(call.Params.text, g)) return jsonReply(errorReply("bad params", call.ID));
    if (auto problem = validToken(g.Token); !problem.empty()) return jsonReply(errorReply(problem, call.ID));
    if (call.Method == "v1.get_routes") return jsonReply(resultReply(routes_, call.ID));
    protocol::GetNodesResponse n{nodes_};
    return jsonReply(resultReply(n, call.ID));
  }
  return jsonReply(errorReply("unknown method " + call.Method, call.ID));
}

}  // namespace testsupport
