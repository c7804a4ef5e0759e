// The client's entry point: starts the service, then shows the page in a window, in the
// browser, or not at all, and owns the shut-down.
#include <csignal>
#include <cstdio>
#include <thread>

#include "bin/macgui/flags.h"
#include "bin/macgui/signals.h"
#include "bin/macgui/startup_watch.h"
#include "bin/macgui/wait_up.h"
#include "core/config/config.h"
#include "core/recovery/journal.h"
#include "core/recovery/watcher.h"
#include "core/service.h"
#include "lib/base/log.h"
#include "platform/system.h"
#include "platform/window.h"

namespace {

using namespace std::chrono_literals;

void shutDown(core::Service& svc) {
  base::logf("shutting down: disconnecting and clearing system proxy");
  svc.ctl().disconnectNow();
  (void)svc.Stop();
}

void openBrowser(const std::string& url) {
  if (auto err = platform::openURL(url)) base::logf("open browser failed: %v", err);
}

// Headless or browser use: serve until a signal or /v1/quit ends it.
int serveWithoutWindow(core::Service& svc, macgui::SignalWaiter& signals) {
  macgui::SignalThread shutDownOnSignal(signals, [&svc] { shutDown(svc); });
  auto outcome = svc.Wait();
  if (!outcome || outcome.is(core::ControlServer::errServerClosed())) return 0;
  base::logf("%v", outcome);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  macgui::Options opts;
  std::string usageText;
  switch (macgui::parseFlags(args, opts, usageText)) {
    case macgui::ParseOutcome::Help:
      std::fputs(usageText.c_str(), stderr);
      return 0;
    case macgui::ParseOutcome::Error:
      std::fputs(usageText.c_str(), stderr);
      return 2;
    case macgui::ParseOutcome::Run:
      break;
  }

  // First, while the process has one thread: the watcher that puts the system proxy, routes and
  // DNS back if this process dies without its shut-down.
  core::RecoveryWatcher recovery =
      core::RecoveryWatcher::start(core::recoveryJournalPath(opts.configPath.empty() ? core::defaultCfgPath() : opts.configPath));

  macgui::SignalWaiter signals;
  std::signal(SIGPIPE, SIG_IGN);

  // An interrupt during start-up stops it and ends the process with status 128 + the signal's
  // number (130 for Ctrl-C), leaving the files and the system as they were.
  int interrupted = 0;
  auto started = [&] {
    macgui::StartupWatch watch(signals, 1500ms);
    auto result = core::Service::Start(opts.configPath, watch.stop());
    interrupted = watch.finish();
    return result;
  }();
  if (!started) {
    base::logf("%v", started.error());
    return interrupted ? 128 + interrupted : 1;
  }
  core::Service& svc = **started;
  // The signal came as start-up ended, or once TUN mode had begun: the service is up and serving,
  // so it shuts down and ends as it does for a signal at any other time.
  if (interrupted) {
    shutDown(svc);
    return 0;
  }
  std::string url = svc.ControlURL();

  if (opts.noOpen || opts.browser) {
    if (opts.browser) {
      std::thread([url] {
        macgui::waitForUp(url, 15s);
        openBrowser(url);
      }).detach();
    }
    return serveWithoutWindow(svc, signals);
  }

  macgui::waitForUp(url, 15s);
  auto window = platform::Window::create(false);
  if (!window) {
    base::logf("webview unavailable; opening in default browser instead");
    openBrowser(url);
    return serveWithoutWindow(svc, signals);
  }
  window->setTitle("Dorvinet加速器");
  window->setSize(390, 645, platform::SizeHint::Fixed);
  window->navigate(url);
  platform::Window* w = window.get();
  {
    macgui::SignalThread closeOnSignal(signals, [w] { w->dispatch([w] { w->terminate(); }); });
    window->run();
  }  // the signal thread is done with the window before the window goes
  window.reset();
  shutDown(svc);
  return 0;
}
