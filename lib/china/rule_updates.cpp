/*
 * Lets concurrent callers share one download of the rule lists. The first run() creates the job
 * and posts it to the background executor; later ones join it through job_, and each waits for the
 * job's end or its own departure. mu_ guards job_, stopped_ and the waiter count.
 */
#include "lib/china/rule_updates.h"

#include "lib/net/context_watch.h"
#include "lib/net/wait_any.h"

namespace china {

using namespace std::chrono_literals;

struct RuleUpdates::Job {
  net::EventPtr done;    // fired when the download has ended and `result` is set
  net::EventPtr cancel;  // cuts the download short
  china::UpdateResult result;
  int waiters = 0;  // guarded by the owner's mu_
};

RuleUpdates::RuleUpdates(std::string dir, net::Executor background, net::Executor loop)
    : dir_(std::move(dir)), background_(std::move(background)), loop_(std::move(loop)) {}

void RuleUpdates::download(std::shared_ptr<Job> job, std::string dir) {
  net::Context ctx = net::Context::withTimeout(120s);
  ctx.cancel = job->cancel;
  job->result = china::Update(ctx, dir);
}

net::Task<china::UpdateResult> RuleUpdates::run(net::EventPtr gone) {
  std::shared_ptr<Job> job;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return china::UpdateResult{false, net::errCanceled()};
    if (!job_) {
      job_ = std::make_shared<Job>();
      job_->done = net::Event::create(loop_);
      job_->cancel = net::Event::create(loop_);
      start = true;
    }
    job = job_;
    ++job->waiters;
  }
  if (start) {
    net::asio::post(background_, [this, job] {
      download(job, dir_);
      {
        // Clearing job_ before done fires means a caller woken by it that asks again gets a new
        // job, not this finished one.
        std::lock_guard lock(mu_);
        if (job_ == job) job_.reset();  // a later request starts a fresh download
      }
      job->done->fire();
    });
  }
  std::vector<net::EventPtr> events{job->done};
  if (gone) events.push_back(gone);
  co_await net::waitAny(std::move(events));
  if (job->done->fired()) co_return job->result;
  std::lock_guard lock(mu_);
  // With two callers, the first to leave takes the count from 2 to 1 and the download goes on; the
  // second takes it to 0 and cancels it.
  if (--job->waiters == 0) job->cancel->fire();
  co_return china::UpdateResult{false, net::errCanceled()};
}

void RuleUpdates::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (job_) job_->cancel->fire();
}

}  // namespace china
