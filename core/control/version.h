// Versions: what the account service's configuration document announces (the latest client
// version, its download links and the web site), this build's version, and how versions compare.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/client.h"
#include "lib/base/result.h"

namespace core {

// The version members of the configuration document's data (absent members stay empty).
struct ServerVersion {
  std::string Version;
  std::string WindowsURL;
  std::string MacURL;  // this client's download link
  std::string AndroidURL;
  std::string IOSURL;
  std::string ReleaseNotes;
  std::string SiteURL;
  // clang-format off
  static constexpr auto jsonFields() {
    using wire::field;
    return std::tuple{field("version", &ServerVersion::Version),
                      field("windows_download_url", &ServerVersion::WindowsURL),
                      field("mac_download_url", &ServerVersion::MacURL),
                      field("android_download_url", &ServerVersion::AndroidURL),
                      field("ios_download_url", &ServerVersion::IOSURL),
                      field("release_notes", &ServerVersion::ReleaseNotes),
                      field("site_url", &ServerVersion::SiteURL)};
  }
  // clang-format on
};

// GET "config" without a token. The error is the call's own (unreachable service, a reply that
// is no envelope) or, for a code other than 200, the service's message (possibly empty).
base::Result<ServerVersion> fetchServerVersion(const AcctClient& acct, const base::CancelPtr& cancel = nullptr);

// The web site: SiteURL trimmed of white space when it is then a safe http(s) link, else "".
std::string siteURL(const ServerVersion& v);

// Major, minor and patch.
using Version = std::array<int64_t, 3>;
// "v1.3.1", "1.3" (patch 0), "+2": trimmed, lower-cased, one leading "v" dropped, at most three
// dot-separated non-negative decimal parts; nullopt when the text is no version ("1.3.0-beta",
// "1.2.3.4", "").
std::optional<Version> parseVersion(std::string_view text);
// -1, 0 or 1 as a is older than, as new as, or newer than b; 0 when either is no version.
int cmpVersion(std::string_view a, std::string_view b);

// The version this build compares: the serviceVersion build setting when set, else the app's
// version, trimmed.
std::string currentVersion();

}  // namespace core
