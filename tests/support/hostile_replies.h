// Replies of an account service gone bad, for the tests that hold the client to its bounds:
// a body nested deeper than any reader should walk, lists far longer than any page shows, a
// service that never answers, and a redirect. Hand them to AccountStandin::setFault.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/http_server.h"

namespace testsupport {

// The envelope {"code":200,"msg":"ok","data":[[[…]]]} with "data" nested `depth` levels.
HttpReply nestedDataReply(size_t depth);

// A node list of one country (code "XX") holding `nodes` minimal products ({"id":1}), and a
// flag of `flagBytes` bytes.
HttpReply manyNodesReply(size_t nodes, size_t flagBytes = 0);

// The envelope whose "data" is a list of `entries` small objects.
HttpReply longListReply(size_t entries);

// No answer for an hour: the connection is accepted and kept silent.
HttpReply silentReply();

// A redirect to `location`.
HttpReply redirectReply(const std::string& location, int status = 307);

}  // namespace testsupport
