/*
 * Runs the client handshake on an already connected stream in two round trips: the greeting and
 * its method reply, then the connect request and its reply. Each reply is read at a fixed length,
 * so no byte beyond it is taken from the stream.
 */
#include "lib/net/socks_connect.h"

#include <array>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lib/base/format.h"

namespace net {

Task<base::Error> socksConnect(Stream& conn, std::string_view host, uint16_t port) {
  static constexpr std::array<uint8_t, 3> kGreeting{0x05, 0x01, 0x00};
  if (auto w = co_await conn.write(kGreeting); w.err) co_return w.err;
  std::array<uint8_t, 2> method{};
  if (auto r = co_await readFull(conn, method); r.err) co_return r.err;
  if (method[0] != 0x05 || method[1] != 0x00)
    co_return base::errorf("socks: bad method reply %x", std::span<const uint8_t>(method));

  std::vector<uint8_t> req{0x05, 0x01, 0x00};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (!ec && ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    req.push_back(0x01);
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec) {
    auto b = ip.to_v6().to_bytes();
    req.push_back(0x04);
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() >= 256) co_return base::Error::make("socks: hostname too long");
    req.push_back(0x03);
    // The length travels in a single byte, hence the limit of 255 above.
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 443 goes out as 0x01 0xbb.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto w = co_await conn.write(req); w.err) co_return w.err;

  // Four header bytes, four address bytes and two port bytes.
  std::array<uint8_t, 10> reply{};
  if (auto r = co_await readFull(conn, reply); r.err) co_return r.err;
  if (reply[1] != 0) co_return base::errorf("socks: connect refused (%d)", static_cast<int>(reply[1]));
  co_return base::Error{};
}

}  // namespace net
