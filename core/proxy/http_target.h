// Where an HTTP proxy request goes: the dial targets of the CONNECT and absolute forms, and the
// path that is forwarded.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The authority of an absolute URL ("" when the target has no "//" with text after it).
std::string hostFromAbsolute(std::string_view method, std::string_view target);
// The origin-form path of an absolute URL ("/" when it has none); other targets unchanged.
std::string originOf(std::string_view target);
// Where a CONNECT request goes: the target trimmed, with port 443 when it names none.
std::string connectTarget(std::string_view target);
// Where an absolute-form request goes: its authority, with port 443 for an https URL and 80
// otherwise when it names none; "" when the target has no authority.
std::string absoluteTarget(std::string_view target);
// The host part of a "host:port" dial target, brackets removed; "" when it cannot be split.
std::string targetHost(std::string_view target);

}  // namespace core
