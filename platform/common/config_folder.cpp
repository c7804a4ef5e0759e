/*
 * Builds per-user configuration paths from the given strings alone, treating null and empty alike;
 * it never checks that a folder exists.
 */
#include "platform/common/config_folder.h"

namespace platform {

std::string appSupportFolder(const char* home) {
  if (!home || !*home) return {};
  return std::string(home) + "/Library/Application Support";
}

std::string xdgConfigFolder(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome && *xdgConfigHome) return xdgConfigHome;
  if (!home || !*home) return {};
  return std::string(home) + "/.config";
}

}  // namespace platform
