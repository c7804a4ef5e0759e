// A signed-in account for in-process tests: the account-service stand-in, the controller
// pointed at it, and the log lines the controller writes meanwhile.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/log.h"
#include "tests/core/control/harness.h"
#include "tests/support/account_standin.h"

namespace controltest {

inline constexpr const char* kEmail = "ann@example.com";
// The VMess user id the tests give their nodes.
inline constexpr const char* kUUID = "0b6d2c1e-33aa-4f0e-9d9b-8f1e2a3b4c5d";
inline constexpr const char* kPassword = "secret-1";

// Collects the standard log's lines while it lives (create it before anything that logs).
class LogCapture {
 public:
  LogCapture() {
    base::stdlog().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::stdlog().setSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that hold `part`.
  std::vector<std::string> with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct SignedInAccount {
  LogCapture log;  // first: outlives everything that logs
  testsupport::AccountStandin svc;
  std::unique_ptr<Harness> h;

  explicit SignedInAccount(const std::function<void(core::Config&)>& configure = {}) {
    svc.addUser(kEmail, kPassword);
    h = std::make_unique<Harness>([&](core::Config& c) {
      c.APIURL = svc.apiURL();
      if (configure) configure(c);
    });
    auto r = Harness::json(
        h->post("/v1/acct/login", std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + "\"}"));
    if (r["ok"] != true) throw std::runtime_error("sign-in failed: " + r.dump());
  }
  ~SignedInAccount() { h.reset(); }  // the controller's threads end before the log capture goes

  wire::Json get(const std::string& path) { return Harness::json(h->get(path)); }
  wire::Json post(const std::string& path, const std::string& body = "") { return Harness::json(h->post(path, body)); }
  core::Config cfg() const { return h->ctl().config().current(); }
  std::string token() const { return cfg().APIToken; }
};

// A product of the stand-in: VMess at 127.0.0.1:`port` with credential `uuid`.
inline testsupport::StandinProduct product(int64_t id, int port, const std::string& uuid = "") {
  testsupport::StandinProduct p;
  p.id = id;
  p.name = "node " + std::to_string(id);
  p.port = port;
  p.uuid = uuid;
  return p;
}

inline testsupport::StandinCountry country(int64_t id, const std::string& code, int64_t weight,
                                           std::vector<testsupport::StandinProduct> products) {
  return testsupport::StandinCountry{
      id, "国家" + code, "Country " + code, code, testsupport::standinFlag({"#336699"}), weight, std::move(products)};
}

// The control API's envelopes: a refusal (with the field it concerns, if any) and a success.
inline wire::Json failure(const std::string& msg, const std::string& field = "") {
  return wire::Json{{"code", 0}, {"field", field}, {"msg", msg}, {"ok", false}};
}
inline wire::Json success(const wire::Json& data) {
  return wire::Json{{"code", 200}, {"data", data}, {"msg", "ok"}, {"ok", true}};
}

}  // namespace controltest
