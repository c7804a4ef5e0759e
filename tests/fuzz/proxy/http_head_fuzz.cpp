// Feeds arbitrary bytes, as an HTTP proxy client would send them, to the request head reader
// through an in-memory connection, then works out the dial targets and the forwarded path from
// what it parsed, as the proxy does. The outcome is checked against a plain reading of the same
// bytes: where the head ends, the request line's two words, what stays after the head.
//
// Byte 0 shapes the connection: bits 0-5 give how many bytes it carries at a time (0: no limit),
// so the end of the head can fall across reads anywhere; bit 6 inserts 131,000 filler bytes after
// the first LF (a long header line), so the size limit is within reach of small inputs (the
// connection then carries 4,000 plus 8 times that many bytes at a time, to keep such runs
// short). The rest is the client's bytes.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/proxy/http_head.h"
#include "core/proxy/http_target.h"
#include "tests/support/mem_pipe.h"

namespace asio = net::asio;
using net::Task;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

constexpr size_t kFiller = 131000;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The request line's first two words, split at spaces with empty words skipped.
std::pair<std::string, std::string> firstTwoWords(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) words.emplace_back(line.substr(i, j - i));
    i = j + 1;
  }
  words.resize(2);
  return {words[0], words[1]};
}

void checkTargets(const core::HTTPHead& head) {
  std::string authority = core::hostFromAbsolute(head.method, head.target);
  std::string dial = core::absoluteTarget(head.target);
  std::string origin = core::originOf(head.target);
  check(authority.find('/') == std::string::npos, "an authority holds a slash");
  check(dial.empty() == authority.empty(), "a dial target without an authority, or the other way");
  if (!dial.empty()) {
    check(startsWith(dial, authority), "the dial target does not start with the authority");
    check(startsWith(origin, "/"), "the forwarded path of an absolute URL does not start with a slash");
    check(head.target.find(authority) != std::string::npos, "the authority is not in the target");
  }
  std::string connect = core::connectTarget(head.target);
  check(!connect.empty(), "a CONNECT target is never empty");
  for (const std::string& t : {dial, connect}) {
    std::string host = core::targetHost(t);
    check(t.find(host) != std::string::npos, "the host is not part of its target");
  }
}

Task<> feed(testsupport::MemStreamPtr app, std::string in) {
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  co_await app->write(raw);  // fails once the reader's side is closed: then the rest stays unsent
  co_await app->closeWrite();
}

Task<> collect(testsupport::MemStreamPtr s, std::string* out) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->read(buf);
    out->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) co_return;
  }
}

Task<> serve(testsupport::MemStreamPtr proxy, std::optional<core::HTTPHead>* head, std::string* left) {
  *head = co_await core::readHTTPHead(*proxy);
  if (*head) co_await collect(proxy, left);  // what the relay would get
  proxy->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t capacity = data[0] & 63;
  bool filler = data[0] & 64;
  std::string_view client(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string in;
  if (filler) {
    size_t lf = client.find('\n');
    size_t cut = lf == std::string_view::npos ? client.size() : lf + 1;
    in.reserve(client.size() + kFiller);
    in.append(client.substr(0, cut)).append(kFiller, 'a').append(client.substr(cut));
    if (capacity != 0) capacity = 4000 + 8 * capacity;
  } else {
    in = client;
  }
  if (capacity == 0) capacity = std::numeric_limits<size_t>::max();

  asio::io_context io;
  auto [app, proxy] = testsupport::memPipe(io.get_executor(), capacity);
  std::optional<core::HTTPHead> head;
  std::string replied, left;
  asio::co_spawn(io, feed(app, in), asio::detached);
  asio::co_spawn(io, collect(app, &replied), asio::detached);
  asio::co_spawn(io, serve(proxy, &head, &left), asio::detached);
  io.run();

  check(replied.empty(), "the head reader replied");
  size_t blank = in.find("\r\n\r\n");
  if (blank == std::string::npos) {
    check(!head, "a head without its end");
    return 0;
  }
  if (blank + 4 <= core::kMaxHead) check(head.has_value(), "a head within the limit was refused");
  if (!head) return 0;
  check(head->headEnd == blank + 4, "the head does not end at the first blank line");
  check(head->bytes.size() >= head->headEnd && in.compare(0, head->bytes.size(), head->bytes) == 0,
        "the bytes read are not the start of the input");
  check(head->bytes.size() + left.size() == in.size() && in.compare(head->bytes.size(), left.size(), left) == 0,
        "bytes were lost or added after the head");
  check(head->lineEnd == in.find('\n'), "the request line does not end at the first LF");
  auto [method, target] = firstTwoWords(std::string_view(in).substr(0, head->lineEnd));
  check(head->method == method && head->target == target, "the request line's words differ");
  check(head->afterRequestLine() == std::string_view(head->bytes).substr(head->lineEnd + 1), "after the line");
  check(head->afterHead() == std::string_view(head->bytes).substr(head->headEnd), "after the head");
  checkTargets(*head);
  return 0;
}
