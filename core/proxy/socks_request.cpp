/*
 * Reads a SOCKS5 greeting and request field by field and builds the host and dial target from
 * them. Each read asks for just the bytes the format puts next, so what the client sends after the
 * request is left in the stream for the relay. A failed read ends the exchange with an empty
 * result. Refusals of a command or address type are answered here; the reply about the connection
 * itself is left to the caller.
 */
#include "core/proxy/socks_request.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace core {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kTypeIPv4 = 1, kTypeName = 3, kTypeIPv6 = 4;

// The span must hold 4 or 16 bytes, since any size but 4 is copied into a 16-byte array.
std::string ipText(std::span<const uint8_t> raw) {
  if (raw.size() == 4) {
    net::asio::ip::address_v4::bytes_type b;
    std::copy(raw.begin(), raw.end(), b.begin());
    return net::asio::ip::address_v4(b).to_string();
  }
  net::asio::ip::address_v6::bytes_type b;
  std::copy(raw.begin(), raw.end(), b.begin());
  net::asio::ip::address_v6 v6(b);
  if (v6.is_v4_mapped()) return net::asio::ip::make_address_v4(net::asio::ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

net::Task<bool> readAll(net::Stream& s, std::span<uint8_t> buf) {
  auto r = co_await net::readFull(s, buf);
  co_return !r.err;
}

// The host of the request by its address type; nothing when a read failed.
net::Task<std::optional<std::string>> readHost(net::Stream& client, uint8_t type) {
  switch (type) {
    case kTypeIPv4: {
      std::array<uint8_t, 4> ip;
      if (!co_await readAll(client, ip)) co_return std::nullopt;
      co_return ipText(ip);
    }
    case kTypeIPv6: {
      std::array<uint8_t, 16> ip;
      if (!co_await readAll(client, ip)) co_return std::nullopt;
      co_return ipText(ip);
    }
    default: {  // kTypeName: a length byte, then the name as it is (an empty one included)
      uint8_t len = 0;
      std::span<uint8_t> lenByte(&len, 1);
      if (!co_await readAll(client, lenByte)) co_return std::nullopt;
      // One length byte limits the name to 255 bytes. The string gets its full size first because
      // the read fills it in place.
      std::string name(len, '\0');
      std::span<uint8_t> nameBytes(reinterpret_cast<uint8_t*>(name.data()), name.size());
      if (!co_await readAll(client, nameBytes)) co_return std::nullopt;
      co_return name;
    }
  }
}

}  // namespace

net::Task<std::optional<SocksRequest>> readSocksRequest(net::Stream& client) {
  std::array<uint8_t, 2> greeting;
  if (!co_await readAll(client, greeting) || greeting[0] != kVersion) co_return std::nullopt;
  // The offered methods are not examined, but they must be taken off the stream, or the request
  // would be read from the wrong position.
  std::vector<uint8_t> methods(greeting[1]);
  if (!co_await readAll(client, methods)) co_return std::nullopt;
  static constexpr std::array<uint8_t, 2> noAuth = {kVersion, 0};
  if ((co_await client.write(noAuth)).err) co_return std::nullopt;

  std::array<uint8_t, 4> head;  // version, command, reserved, address type
  if (!co_await readAll(client, head)) co_return std::nullopt;
  if (head[0] != kVersion || head[1] != kConnect) {
    co_await sendSocksReply(client, kCommandNotSupported);
    co_return std::nullopt;
  }
  // Must come before readHost, whose default branch would read any other type as a name.
  if (head[3] != kTypeIPv4 && head[3] != kTypeName && head[3] != kTypeIPv6) {
    co_await sendSocksReply(client, kAddressTypeNotSupported);
    co_return std::nullopt;
  }
  auto host = co_await readHost(client, head[3]);
  if (!host) co_return std::nullopt;
  std::array<uint8_t, 2> port;  // most significant byte first
  if (!co_await readAll(client, port)) co_return std::nullopt;

  SocksRequest req;
  req.host = std::move(*host);
  // Port bytes 1 and 187 give 1 * 256 + 187 = 443, so host ::1 becomes "[::1]:443".
  req.target = (req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host) + ":" +
               std::to_string((port[0] << 8) | port[1]);
  co_return req;
}

net::Task<bool> sendSocksReply(net::Stream& client, SocksReply code) {
  // The 1 is the IPv4 address type, which fixes the length: 4 leading bytes, 4 of address and 2 of
  // port.
  const std::array<uint8_t, 10> reply = {kVersion, code, 0, 1, 0, 0, 0, 0, 0, 0};
  co_return !(co_await client.write(reply)).err;
}

}  // namespace core
