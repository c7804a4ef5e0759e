#include <array>

#include "core/proxy/accept.h"
#include "core/proxy/proxy.h"

namespace core {

namespace {

constexpr std::array<uint8_t, 10> reply(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

std::string ipText(std::span<const uint8_t> raw) {
  boost::system::error_code ec;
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

}  // namespace

net::Task<> socksHandleConn(net::StreamPtr client, exchanger& ex, stats& st) {
  TrackedClient tracked(ex, client);
  uint8_t head[4];
  if ((co_await net::readFull(*client, {head, 2})).err || head[0] != 5) co_return;
  std::vector<uint8_t> methods(head[1]);
  if ((co_await net::readFull(*client, methods)).err) co_return;
  static constexpr uint8_t noAuth[2] = {5, 0};  // whatever was offered
  if ((co_await client->write(noAuth)).err) co_return;

  if ((co_await net::readFull(*client, {head, 4})).err) co_return;
  if (head[0] != 5 || head[1] != 1) {
    static constexpr auto unsupported = reply(7);
    co_await client->write(unsupported);
    co_return;
  }
  std::string host;
  switch (head[3]) {
    case 1: {
      uint8_t ip[4];
      if ((co_await net::readFull(*client, ip)).err) co_return;
      host = ipText(ip);
      break;
    }
    case 3: {
      uint8_t len = 0;
      if ((co_await net::readFull(*client, {&len, 1})).err) co_return;
      host.resize(len);
      if ((co_await net::readFull(*client, {reinterpret_cast<uint8_t*>(host.data()), host.size()})).err) co_return;
      break;
    }
    case 4: {
      uint8_t ip[16];
      if ((co_await net::readFull(*client, ip)).err) co_return;
      host = ipText(ip);
      break;
    }
    default: {
      static constexpr auto badType = reply(8);
      co_await client->write(badType);
      co_return;
    }
  }
  uint8_t port[2];
  if ((co_await net::readFull(*client, port)).err) co_return;
  std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                       std::to_string((port[0] << 8) | port[1]);

  auto up = co_await ex.route(host, target);
  if (!up) {
    static constexpr auto refused = reply(5);
    co_await client->write(refused);
    co_return;
  }
  static constexpr auto ok = reply(0);
  if ((co_await client->write(ok)).err) {
    up->Close();
    co_return;
  }
  st.nconns.fetch_add(1, std::memory_order_relaxed);
  co_await up->relay(client, st);
  up->Close();
}

net::Task<> serveSocks(std::shared_ptr<net::tcp::acceptor> listener, exchanger& ex, stats& st) {
  return acceptLoop(std::move(listener), &socksHandleConn, ex, st);
}

}  // namespace core
