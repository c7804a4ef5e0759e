// The error of a failed system call, read from errno right after it: its code, and what was being
// done beside the system's text ("TUNSETIFF: Operation not permitted").
#pragma once

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/base/error.h"
#include "lib/base/format.h"

namespace platform {

inline base::Error sysError(const char* what) {
  int e = errno;
  return base::Error::fromCode(std::error_code(e, std::generic_category()),
                               base::strformat("%s: %s", what, std::strerror(e)));
}

}  // namespace platform
