// The version check and the links of the configuration document: whether a newer client
// exists, its download link and the product's web site, opened in the system browser.
#pragma once

#include "core/account/client.h"
#include "core/control/router.h"

namespace core {

struct UpdateDeps {
  const AcctClient& acct;
};

void registerUpdateRoutes(Router& r, const UpdateDeps& d);

}  // namespace core
