// What the demo's account service holds, plausible for a person clicking through the product:
// an ordinary account with a balance, a first-purchase discount, invitees, records and tickets;
// a VIP account; countries with flags and nodes (free, VIP-only, one dynamic, light and heavy
// loads) that all lead to the demo's one VMess server; articles; and a newer version on offer.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/account_standin.h"

namespace devstack {

struct DemoAccount {
  std::string email;
  std::string password;
};

struct DemoAccounts {
  DemoAccount member;  // not VIP: VIP-only nodes are locked until a plan is bought
  DemoAccount vip;
};

struct CatalogueTargets {
  std::string vmessHost;  // where every node's VMess server is
  uint16_t vmessPort = 0;
  std::string uuid;     // its user
  std::string siteURL;  // the product's web site and download page, under this base
  std::string latest;   // the version on offer
};

// The next minor version after `current` ("1.3.0" gives "1.4.0"); "" when `current` is not
// MAJOR.MINOR.PATCH.
std::string nextMinorVersion(const std::string& current);

// Fills `svc` (accounts, nodes, articles, tickets, records, the configuration document's version).
DemoAccounts seedCatalogue(testsupport::AccountStandin& svc, const CatalogueTargets& t);

}  // namespace devstack
