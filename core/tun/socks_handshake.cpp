#include "core/tun/socks_handshake.h"

#include <array>
#include <vector>

#include "lib/base/format.h"

namespace core {

net::Task<base::Error> socksHandshake(net::Stream& conn, const tunstack::FlowId& id) {
  static constexpr std::array<uint8_t, 3> greeting{0x05, 0x01, 0x00};
  auto sent = co_await conn.write(greeting);
  if (sent.err) co_return sent.err;

  std::array<uint8_t, 2> method{};
  auto got = co_await net::readFull(conn, method);
  if (got.err) co_return got.err;
  if (method[0] != 0x05 || method[1] != 0x00) co_return base::errorf("socks: bad method reply %x", std::span<const uint8_t>(method));

  std::vector<uint8_t> request{0x05, 0x01, 0x00};
  if (id.localAddr.is_v4()) {
    request.push_back(0x01);
    auto bytes = id.localAddr.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    request.push_back(0x04);
    auto bytes = id.localAddr.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  }
  request.push_back(static_cast<uint8_t>(id.localPort >> 8));
  request.push_back(static_cast<uint8_t>(id.localPort & 0xff));
  sent = co_await conn.write(request);
  if (sent.err) co_return sent.err;

  // The local SOCKS5 server always answers in the 10-byte IPv4 form.
  std::array<uint8_t, 10> reply{};
  got = co_await net::readFull(conn, reply);
  if (got.err) co_return got.err;
  if (reply[1] != 0) co_return base::errorf("socks: connect refused (%d)", static_cast<int>(reply[1]));
  co_return base::Error();
}

}  // namespace core
