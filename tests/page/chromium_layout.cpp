/*
 * Runs layout.mjs under Node, finds the JSON line in its output, turns that into boxes and text
 * lines, and loads the two pictures the script wrote. The script gets the same path prefix the
 * pictures are read from, so both sides must agree on the endings ".png" and "-tofu.png".
 */
#include "tests/page/chromium_layout.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "lib/base/json.h"
#include "tests/support/process.h"

namespace pagetest {

namespace {

Box boxOf(const wire::Json& j) {
  return {j.at("x").get<int>(), j.at("y").get<int>(), j.at("w").get<int>(), j.at("h").get<int>()};
}

}  // namespace

ChromiumLayout measureInChromium(const std::string& url, const std::string& view, const std::string& shots,
                                 const std::string& name, const std::vector<std::string>& selectors) {
  if (!std::filesystem::exists(testsupport::sourcePath("tests/browser/node_modules/playwright-core")))
    throw std::runtime_error("tests/browser/node_modules is missing: run tools/setup.sh (it runs npm ci there)");
  std::filesystem::create_directories(shots);
  std::string prefix = (std::filesystem::path(shots) / name).string();
  std::vector<std::string> argv = {"node", testsupport::sourcePath("tests/browser/layout.mjs"), url, view, prefix};
  argv.insert(argv.end(), selectors.begin(), selectors.end());
  testsupport::Process p(argv);
  auto status = p.wait(std::chrono::seconds(90));
  std::string out = p.output();
  // A timeout leaves the optional empty, and an empty optional is unequal to 0, so this one test
  // catches both a timeout and a nonzero exit.
  if (status != 0) throw std::runtime_error("measuring view " + view + " in Chromium failed: " + out);

  // The answer is the line that holds the JSON object; anything else is Node's chatter.
  std::istringstream lines(out);
  wire::Json j;
  // If several lines start this way, the last one wins; if none does, j stays null for the check
  // below.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("{\"page\":", 0) == 0) j = wire::Json::parse(line);
  if (j.is_null()) throw std::runtime_error("layout.mjs printed no layout: " + out);

  ChromiumLayout layout;
  layout.page = j.at("page").get<std::string>();
  for (auto it = j.at("boxes").begin(); it != j.at("boxes").end(); ++it) layout.boxes[it.key()] = boxOf(it.value());
  for (const auto& t : j.at("texts")) layout.texts.push_back({boxOf(t), t.at("owner").get<std::string>()});
  layout.picture = readPng(prefix + ".png");
  layout.tofu = readPng(prefix + "-tofu.png");
  return layout;
}

}  // namespace pagetest
