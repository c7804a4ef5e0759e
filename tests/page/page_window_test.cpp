// The page in the client's own window (WebKitGTK) on a virtual display, used as a user would:
// the pointer clicks and the keyboard types into the window. Where to click comes from the same
// page laid out in Chromium at the window's size; what the window shows is compared with
// Chromium's pictures of the same view. Pictures of each state go to build/page-shots/window-*.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "lib/base/json.h"
#include "tests/page/chromium_layout.h"
#include "tests/page/native_window.h"
#include "tests/page/page_world.h"
#include "tests/page/view_match.h"
#include "tests/support/tempdir.h"
#include "tests/support/virtual_display.h"

using namespace std::chrono_literals;

namespace pagetest {
namespace {

wire::Json status(PageWorld& world) { return wire::Json::parse(world.client().get("/v1/status").body); }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

class PageInWindow : public ::testing::Test {
 protected:
  PageInWindow() {
    // The client may run as another user: its home (web storage, caches) must be its own.
    std::filesystem::permissions(home_.path(), std::filesystem::perms::all);
    PageWorldOptions o;
    o.clientArgs = {};
    o.clientEnv = {{"DISPLAY", display_.name()}, {"HOME", home_.path().string()}, {"NO_AT_BRIDGE", "1"}};
    // The leak checker cannot walk the web engine's threads at exit (it crashes doing so).
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.clientEnv["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    world_ = std::make_unique<PageWorld>(o);
    window_ = std::make_unique<NativeWindow>(display_.name(), world_->client().proc().pid(), 30s);
  }

  ChromiumLayout measure(const std::string& view, const std::string& name, const std::vector<std::string>& selectors) {
    return measureInChromium(world_->pageURL(), view, shots_, name, selectors);
  }

  // Waits until the window shows `ref`'s Chinese text as text, and keeps a picture of it.
  void expectShows(const ChromiumLayout& ref, const std::string& shot) {
    TextMatch last = waitForText(*window_, ref, 20s);
    writePng(shots_ + "/window-" + shot + ".png", window_->shot());
    EXPECT_TRUE(last.shown()) << "the window does not show the " << shot << " view: " << last.asText << " of "
                              << last.lines << " lines of Chinese text drawn as text\n"
                              << last.detail << world_->clientOutput();
  }

  // Waits until the window's `box` has stopped changing (transitions over) and looks more like
  // `like`'s than `unlike`'s, and keeps a picture.
  void expectRegion(const Box& box, const ChromiumLayout& like, const ChromiumLayout& unlike, const std::string& shot) {
    double near = 0, far = 0;
    Image before;
    bool ok = eventually(
        [&] {
          Image now = window_->shot();
          Image part = now.crop(box.x, box.y, box.w, box.h);
          bool still = part.rgb == before.rgb;
          before = std::move(part);
          near = regionDistance(now, box, like.picture);
          far = regionDistance(now, box, unlike.picture);
          return still && near < far;
        },
        15s);
    writePng(shots_ + "/window-" + shot + ".png", window_->shot());
    EXPECT_TRUE(ok) << shot << ": the window's region is " << near << " from the expected picture and " << far
                    << " from the other";
  }

  void click(const ChromiumLayout& layout, const std::string& selector) {
    const Box& b = layout.boxes.at(selector);
    window_->click(b.centreX(), b.centreY());
  }

  testsupport::VirtualDisplay display_{400, 660};
  testsupport::TempDir home_;
  std::string shots_ = testsupport::buildPath("page-shots");
  std::unique_ptr<PageWorld> world_;
  std::unique_ptr<NativeWindow> window_;
};

TEST_F(PageInWindow, SignInPickANodeConnectAndDisconnect) {
  EXPECT_EQ(window_->width(), 390);
  EXPECT_EQ(window_->height(), 645);

  // Start-up: the service announces a newer version, so the update dialog opens by itself.
  auto update = measure("update", "chromium-update", {"#update-later"});
  expectShows(update, "update");
  click(update, "#update-later");

  // The sign-in page, in Chinese drawn in a real font.
  auto signin = measure("page", "chromium-signin", {"#login-email", "#login-pass", "#login-btn"});
  ASSERT_EQ(signin.page, "login");
  expectShows(signin, "signin");
  click(signin, "#login-email");
  window_->type(world_->email());
  click(signin, "#login-pass");
  window_->type(world_->password());
  click(signin, "#login-btn");
  ASSERT_TRUE(eventually([&] { return status(*world_)["api_email"] == world_->email(); }, 15s))
      << "signing in from the window did not reach the service\n"
      << world_->clientOutput();

  // Home, not connected.
  auto home = measure("page", "chromium-home", {"#node-pill", "#power-btn", "#ring"});
  ASSERT_EQ(home.page, "home");
  expectShows(home, "home");

  // The node picker, and the first free node in it.
  const std::string row = R"(.node-row[data-id="api-1"])";
  auto picker = measure("picker", "chromium-picker", {row});
  click(home, "#node-pill");
  expectShows(picker, "picker");
  click(picker, row);
  ASSERT_TRUE(eventually(
      [&] {
        auto nodes = wire::Json::parse(world_->client().get("/v1/acct/nodes").body);
        return nodes["data"]["selected"] == "api-1";
      },
      10s))
      << "picking a node in the window did not reach the service";

  // Connect with the power button: nothing else talks to the service meanwhile, so the
  // connection is the window's doing.
  ASSERT_EQ(status(*world_)["connected"]["connected"], false);
  click(home, "#power-btn");
  ASSERT_TRUE(eventually([&] { return status(*world_)["connected"]["connected"] == true; }, 20s))
      << "the power button did not connect\n"
      << world_->clientOutput();
  auto connected = measure("page", "chromium-connected", {"#ring"});
  expectRegion(home.boxes.at("#ring"), connected, home, "connected");

  // And off again.
  click(home, "#power-btn");
  ASSERT_TRUE(eventually([&] { return status(*world_)["connected"]["connected"] == false; }, 15s))
      << "the power button did not disconnect\n"
      << world_->clientOutput();
  expectRegion(home.boxes.at("#ring"), home, connected, "disconnected");
}

}  // namespace
}  // namespace pagetest
