// What the obfuscation layer does when OpenSSL itself fails.
#pragma once

#include <string>

namespace obfs {

// OpenSSL's text for its oldest queued error (the queue is cleared), or `fallback` when none is
// queued.
std::string opensslError(const char* fallback);

// For calls that fail only when the crypto library is broken, never on bad input: logs
// "obfs: <what>: <OpenSSL's error>" and aborts, since nothing can go on.
[[noreturn]] void opensslFailed(const char* what);

}  // namespace obfs
