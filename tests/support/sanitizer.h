// Whether this build runs under AddressSanitizer, for the few figures it changes: it keeps freed
// memory in quarantine (256 MiB by default) and adds its shadow memory, so a process's resident
// memory there says little about what the product uses.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace testsupport
