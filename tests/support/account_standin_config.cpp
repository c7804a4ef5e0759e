// The configuration document of the account-service stand-in (GET "config", no token): the API
// address to use and the version members the tests set.
#include "tests/support/account_standin.h"

namespace testsupport {

void AccountStandin::installConfigDocument() {
  route("config", [this](const AccountCall&) {
    std::lock_guard lock(mu_);
    return ok(wire::Json{{"api", configAPI_.empty() ? apiURL() : configAPI_},
                         {"version", version_.version},
                         {"windows_download_url", version_.windowsURL},
                         {"mac_download_url", version_.macURL},
                         {"android_download_url", version_.androidURL},
                         {"ios_download_url", version_.iosURL},
                         {"release_notes", version_.releaseNotes},
                         {"site_url", version_.siteURL}});
  });
}

void AccountStandin::setVersionInfo(StandinVersionInfo v) {
  std::lock_guard lock(mu_);
  version_ = std::move(v);
}

void AccountStandin::setConfigAPI(const std::string& apiURL) {
  std::lock_guard lock(mu_);
  configAPI_ = apiURL;
}

}  // namespace testsupport
