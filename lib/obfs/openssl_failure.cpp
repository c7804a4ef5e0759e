/*
 * Turns OpenSSL's error queue into text, and logs and aborts on failures that callers cannot
 * recover from.
 */
#include "lib/obfs/openssl_failure.h"

#include <openssl/err.h>

#include <cstdlib>

#include "lib/base/log.h"

namespace obfs {

std::string opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  // Drops the remaining entries, so a later failure does not report a stale one.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void opensslFailed(const char* what) {
  base::logf("obfs: %s: %s", what, opensslError("failed"));
  std::abort();
}

}  // namespace obfs
