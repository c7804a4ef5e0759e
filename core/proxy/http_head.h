// The HTTP proxy's side of a client connection: reading the request head.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/net/stream.h"

namespace core {

// The whole head must arrive within this time from the start of reading, and within this size.
constexpr std::chrono::seconds kHeadDeadline{30};
constexpr size_t kMaxHead = 131072;

struct HTTPHead {
  std::string method;  // the request line's first space-separated word
  std::string target;  // its second word ("" when there is none)
  std::string bytes;   // everything read: the head, then what arrived with it
  size_t lineEnd = 0;  // where the LF ending the request line is in `bytes`
  size_t headEnd = 0;  // where the bytes after the blank line (CR LF CR LF) start

  // The header lines, the blank line and any body bytes: all that follows the request line.
  std::string_view afterRequestLine() const { return std::string_view(bytes).substr(lineEnd + 1); }
  // What the client sent after the head in the same reads (a CONNECT's first TLS bytes).
  std::string_view afterHead() const { return std::string_view(bytes).substr(headEnd); }
};

// Reads in pieces of up to 4,096 bytes until the bytes read hold CR LF CR LF, with a read
// deadline of kHeadDeadline set on the client and removed once the head is complete. Returns
// nothing, leaving the deadline in place, when a read fails before the head is complete
// (the deadline included) or when more than kMaxHead bytes arrived without it. Never replies.
net::Task<std::optional<HTTPHead>> readHTTPHead(net::Stream& client);

}  // namespace core
