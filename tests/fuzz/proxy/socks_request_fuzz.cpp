// Feeds arbitrary bytes, as a SOCKS5 client would send them, to the SOCKS5 request reader through
// an in-memory connection that carries at most a few bytes at a time (so every read can come up
// short). The outcome is checked against a plain reading of the same bytes: the replies sent,
// whether a request came out, its host and target, and that the reader took exactly the request
// and left the rest for the relay.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/proxy/socks_request.h"
#include "tests/support/bytes.h"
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

using testsupport::bytes;

std::string reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// What the reader must do with `in`, worked out on the whole input at once.
struct Expected {
  std::string replied;
  bool request = false;
  size_t consumed = 0;     // bytes of the request (with a request)
  int type = 0;            // its address type
  std::string addr;        // the raw address bytes (for a name: the name)
  int port = 0;
};

Expected expect(const std::string& in) {
  Expected e;
  auto at = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  if (in.size() < 2 || at(0) != 5) return e;
  size_t p = 2 + at(1);
  if (in.size() < p) return e;
  e.replied = bytes({5, 0});
  if (in.size() < p + 4) return e;
  if (at(p) != 5 || at(p + 1) != 1) {
    e.replied += reply(7);
    return e;
  }
  e.type = at(p + 3);
  p += 4;
  size_t len;
  if (e.type == 1) {
    len = 4;
  } else if (e.type == 4) {
    len = 16;
  } else if (e.type == 3) {
    if (in.size() < p + 1) return e;
    len = at(p++);
  } else {
    e.replied += reply(8);
    return e;
  }
  if (in.size() < p + len + 2) return e;
  e.addr = in.substr(p, len);
  e.port = at(p + len) << 8 | at(p + len + 1);
  e.consumed = p + len + 2;
  e.request = true;
  return e;
}

void checkHost(const Expected& e, const std::string& host) {
  if (e.type == 3) {
    check(host == e.addr, "a name must be taken as it was sent");
    return;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  check(!ec, "an address host must read back as an address");
  if (e.type == 1) {
    check(ip.is_v4(), "an IPv4 request must give an IPv4 host");
    auto b = ip.to_v4().to_bytes();
    check(std::string(b.begin(), b.end()) == e.addr, "the IPv4 host differs from the request");
  } else if (ip.is_v4()) {  // written as dotted decimal only for an IPv4-mapped address
    auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    check(std::string(mapped.begin(), mapped.end()) == e.addr, "the mapped IPv4 host differs from the request");
  } else {
    auto b = ip.to_v6().to_bytes();
    check(std::string(b.begin(), b.end()) == e.addr, "the IPv6 host differs from the request");
  }
}

Task<> feed(testsupport::MemStreamPtr app, std::string in) {
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  co_await app->write(raw);  // fails once the reader's side is closed: then the rest stays unsent
  co_await app->closeWrite();
}

Task<> collect(testsupport::MemStreamPtr s, std::string* out) {
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto r = co_await s->read(buf);
    out->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) co_return;
  }
}

Task<> serve(testsupport::MemStreamPtr proxy, std::optional<core::SocksRequest>* req, std::string* left) {
  *req = co_await core::readSocksRequest(*proxy);
  if (*req) co_await collect(proxy, left);  // what the relay would get
  proxy->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  auto [app, proxy] = testsupport::memPipe(io.get_executor(), 3);
  std::optional<core::SocksRequest> req;
  std::string replied, left;
  asio::co_spawn(io, feed(app, in), asio::detached);
  asio::co_spawn(io, collect(app, &replied), asio::detached);
  asio::co_spawn(io, serve(proxy, &req, &left), asio::detached);
  io.run();

  Expected e = expect(in);
  check(replied == e.replied, "the replies differ from what the request calls for");
  check(req.has_value() == e.request, "a request came out when none should, or none when one should");
  if (!req) return 0;
  check(left == in.substr(e.consumed), "the reader took more or less than the request");
  checkHost(e, req->host);
  bool bracket = req->host.find(':') != std::string::npos;
  std::string target = (bracket ? "[" + req->host + "]" : req->host) + ":" + std::to_string(e.port);
  check(req->target == target, "the target is not host:port");
  return 0;
}
