// The answer the tunnel gives over UDP when the real one does not fit a datagram: the question
// and the "truncated" flag, so the application's resolver asks again over TCP (which the tunnel
// answers at its DNS address, from the same cache).
#pragma once

#include "core/tundns/resolver.h"

namespace core {

// The answer's 12-byte header with TC set and no answer, authority or additional records,
// followed by the query's question section (QDCOUNT as the query's). A question that cannot be
// read (a malformed query) is left out: QDCOUNT 0. `answer` has at least a header (Resolve
// makes sure); so does `query`.
DnsMessage dnsTruncated(const DnsMessage& query, const DnsMessage& answer);

}  // namespace core
