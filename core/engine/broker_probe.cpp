#include "core/engine/broker_probe.h"

#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>

#include "lib/base/cancel.h"
#include "lib/httpc/client.h"

namespace core {

using namespace std::chrono_literals;

// Shared with the probe under way, which may end after the prober is gone.
struct BrokerProbe::State {
  std::mutex mu;
  std::string url;  // what `ok` answers for
  bool ok = false;
  bool probing = false;
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
  base::CancelPtr stop = base::Cancel::make();
};

BrokerProbe::BrokerProbe(boost::asio::thread_pool& pool) : pool_(pool), st_(std::make_shared<State>()) {}

BrokerProbe::~BrokerProbe() { stop(); }

void BrokerProbe::stop() { st_->stop->cancel(); }

bool BrokerProbe::reachable(const std::string& url) {
  std::lock_guard lock(st_->mu);
  if (url != st_->url) {
    st_->url = url;
    st_->ok = false;
    st_->answeredAt.reset();
  }
  auto now = std::chrono::steady_clock::now();
  bool due = !st_->answeredAt || now - *st_->answeredAt >= kBrokerProbeEvery;
  if (due && !st_->probing && !st_->stop->cancelled()) {
    st_->probing = true;
    boost::asio::post(pool_, [st = st_, url] {
      httpc::ClientOptions o;
      o.timeout = 2s;
      o.tryHTTP2 = false;
      o.maxRedirects = 0;  // the answer of the address asked counts, not of another
      httpc::Request req;
      req.url = url + "/v1/info";
      req.cancel = st->stop;
      req.maxBody = 64 << 10;       // the body is not read: a status and a little of it are enough
      req.keepPartialBody = true;
      auto res = httpc::Client(o).perform(req);
      std::lock_guard lock(st->mu);
      st->probing = false;
      if (st->url != url || st->stop->cancelled()) return;  // asked for another broker meanwhile
      st->ok = res && res->status == 200;
      st->answeredAt = std::chrono::steady_clock::now();
    });
  }
  return st_->ok;
}

}  // namespace core
