/*
 * Serves the update check, the download link and the web site from the account service's
 * configuration document. Each handler fetches that document anew through fetchServerVersion, so
 * nothing is cached or shared between requests, and passes the request's hang-up along as the
 * cancel. A link goes to openAndAnswer only after it has passed safeHTTPURL, directly or inside
 * siteURL.
 */
#include "core/control/update_routes.h"

#include "core/apicache/address.h"
#include "core/control/account_reply.h"
#include "core/control/links.h"
#include "core/control/version.h"

namespace core {

namespace {

const char* kNoVersionInfo = "无法获取版本信息: ";
const char* kNoDownload = "暂无可用的下载地址";
const char* kNoSite = "官网地址未配置，请联系客服";

// With current "1.3.1", latest "1.4" counts as newer, while "1.4.0-beta" does not, because
// cmpVersion answers 0 for text it cannot parse.
void updateCheckHandler(const UpdateDeps& d, const Request& req, Reply& rep) {
  auto v = fetchServerVersion(d.acct, req.hangUp());
  if (!v) return acctFail(rep, kNoVersionInfo + v.error().message());
  std::string latest = trimSpace(v->Version);
  std::string current = currentVersion();
  // A newer version without a usable download link is not announced.
  bool hasUpdate = !latest.empty() && cmpVersion(latest, current) == 1 && safeHTTPURL(v->MacURL);
  acctOK(rep, toJson({{"current", current},
                      {"has_update", hasUpdate},
                      {"latest", latest},
                      {"release_notes", v->ReleaseNotes},
                      {"site", siteURL(*v)}}));
}

void updateDownloadHandler(const UpdateDeps& d, const Request& req, Reply& rep) {
  auto v = fetchServerVersion(d.acct, req.hangUp());
  if (!v) return acctFail(rep, kNoVersionInfo + v.error().message());
  if (!safeHTTPURL(v->MacURL)) return acctFail(rep, kNoDownload);
  openAndAnswer(rep, v->MacURL);
}

void openSiteHandler(const UpdateDeps& d, const Request& req, Reply& rep) {
  auto v = fetchServerVersion(d.acct, req.hangUp());
  std::string site = v ? siteURL(*v) : std::string();  // a fetch error is not reported as such
  if (site.empty()) return acctFail(rep, kNoSite);
  openAndAnswer(rep, site);
}

}  // namespace

void registerUpdateRoutes(Router& r, const UpdateDeps& d) {
  // The handlers copy d, but the copy still holds a reference, so the account client must outlive
  // them.
  r.anyAccount("/v1/update/check", [d](const Request& q, Reply& p) { updateCheckHandler(d, q, p); });
  r.postAccount("/v1/update/download", [d](const Request& q, Reply& p) { updateDownloadHandler(d, q, p); });
  r.postAccount("/v1/open_site", [d](const Request& q, Reply& p) { openSiteHandler(d, q, p); });
}

}  // namespace core
