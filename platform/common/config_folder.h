// Inside the platform layer: where each system keeps the user's application configuration,
// from the environment's values (null when unset). Both are compiled everywhere so that the
// macOS convention is tested on Linux too; platform/<os>/system.cpp picks its own.
#pragma once

#include <string>

namespace platform {

// macOS: "Library/Application Support" in the home folder; empty without a home folder.
std::string appSupportFolder(const char* home);
// The XDG convention: $XDG_CONFIG_HOME when set and not empty, else ".config" in the home
// folder; empty without either.
std::string xdgConfigFolder(const char* xdgConfigHome, const char* home);

}  // namespace platform
