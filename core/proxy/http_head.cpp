/*
 * Collects a client's request head in one growing buffer and records offsets into it, so bytes
 * that arrived beyond the head stay available to the caller. The end of the head is found first;
 * only then is the request line cut into method and target.
 */
#include "core/proxy/http_head.h"

#include <vector>

namespace core {

namespace {

constexpr size_t kReadPiece = 4096;

// The request line's first two space-separated words.
void parseRequestLine(HTTPHead& head) {
  std::string_view line(head.bytes.data(), head.lineEnd);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto sp = line.find(' ');
  head.method = std::string(line.substr(0, sp));
  if (sp == std::string_view::npos) return;
  auto rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  head.target = std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace

net::Task<std::optional<HTTPHead>> readHTTPHead(net::Stream& client) {
  client.setReadDeadline(net::Clock::now() + kHeadDeadline);
  HTTPHead head;
  std::string& buf = head.bytes;
  size_t blankLine;
  std::vector<uint8_t> piece(kReadPiece);
  for (;;) {
    auto r = co_await client.read(piece);
    // A terminator split as CR LF CR, then LF, leaves three of its bytes in the old data: with
    // 4096 bytes held, the search starts at 4093.
    size_t searchFrom = buf.size() < 3 ? 0 : buf.size() - 3;  // the end may straddle two pieces
    buf.append(reinterpret_cast<const char*>(piece.data()), r.n);
    blankLine = buf.find("\r\n\r\n", searchFrom);
    if (blankLine != std::string::npos) break;
    // Tested after the search, so a read that returns both data and an error still succeeds when
    // its data completes the head.
    if (r.err || buf.size() > kMaxHead) co_return std::nullopt;
  }
  client.setReadDeadline(std::nullopt);

  head.lineEnd = buf.find('\n');  // there is one: the head ends with CR LF CR LF
  head.headEnd = blankLine + 4;
  parseRequestLine(head);
  co_return head;
}

}  // namespace core
