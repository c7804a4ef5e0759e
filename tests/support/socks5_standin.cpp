/*
 * Plays the server side of a SOCKS5 CONNECT, with the mode deciding where the exchange ends. An
 * accept loop counts each connection, then either keeps it unanswered or starts a coroutine that
 * reads the greeting and request, records the destination and relays to the fixed target. The list
 * of open streams is touched only from work run on the executor, so it has no lock, while the
 * counter and destinations are read from test threads and share a mutex. Calls that change open
 * streams are posted to the executor and waited for. The accept loop holds a shared pointer to the
 * object, so it lives until stop ends that loop.
 */
#include "tests/support/socks5_standin.h"

#include <array>
#include <future>

#include "lib/net/event.h"

namespace testsupport {

namespace {

// Copies one way until a read or write fails, with end of stream arriving as a read error too.
net::Task<> pump(net::StreamPtr from, net::StreamPtr to) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await from->read(buf);
    if (r.err) break;
    auto w = co_await to->write({buf.data(), r.n});
    if (w.err) break;
  }
  // Closing only the write side passes the end of stream on while the opposite direction can still
  // carry data, such as a reply sent after the request ended.
  co_await to->closeWrite();
}

// Both directions, then both closed.
net::Task<> relay(net::StreamPtr a, net::StreamPtr b) {
  auto ex = co_await net::asio::this_coro::executor;
  auto done = net::Event::create(ex);
  net::asio::co_spawn(ex, pump(b, a), [done](std::exception_ptr) { done->fire(); });
  co_await pump(a, b);
  // Both directions must finish before the streams are closed, or the slower one would be cut off.
  co_await done->wait();
  a->close();
  b->close();
}

}  // namespace

std::shared_ptr<Socks5Standin> Socks5Standin::start(net::Executor ex, Mode mode, std::string redirectTo,
                                                    uint8_t refuseCode) {
  auto acc = net::listenTcp(ex, "127.0.0.1:0");
  if (!acc.ok()) return nullptr;
  auto self = std::make_shared<Socks5Standin>(Key{}, ex, std::move(*acc), mode, std::move(redirectTo), refuseCode);
  net::asio::co_spawn(ex, acceptLoop(self), net::asio::detached);
  return self;
}

Socks5Standin::Socks5Standin(Key, net::Executor ex, net::tcp::acceptor acceptor, Mode mode, std::string redirectTo,
                             uint8_t refuseCode)
    : ex_(std::move(ex)), acceptor_(std::move(acceptor)), mode_(mode), redirectTo_(std::move(redirectTo)),
      refuseCode_(refuseCode) {
  addr_ = net::endpointText(acceptor_.local_endpoint());
}

size_t Socks5Standin::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<std::string> Socks5Standin::destinations() const {
  std::lock_guard lock(mu_);
  return destinations_;
}

bool Socks5Standin::waitAccepted(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

void Socks5Standin::noteAccepted() {
  {
    std::lock_guard lock(mu_);
    accepted_++;
  }
  cv_.notify_all();
}

bool Socks5Standin::releaseOne() {
  std::promise<bool> done;
  auto fut = done.get_future();
  // The promise is captured by reference, which works because the caller blocks in get() until the
  // handler has set it.
  net::asio::post(ex_, [self = shared_from_this(), &done] {
    if (self->open_.empty()) return done.set_value(false);
    self->open_.back()->close();
    self->open_.pop_back();
    done.set_value(true);
  });
  return fut.get();
}

void Socks5Standin::stop() {
  std::promise<void> done;
  auto fut = done.get_future();
  net::asio::post(ex_, [self = shared_from_this(), &done] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    for (auto& s : self->open_) s->close();
    self->open_.clear();
    done.set_value();
  });
  fut.get();
}

net::Task<> Socks5Standin::acceptLoop(std::shared_ptr<Socks5Standin> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor_.async_accept(net::useTuple);
    if (ec) {
      // Closing the acceptor in stop() aborts the pending accept, and this is the loop's way out.
      if (ec == net::asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      continue;  // out of descriptors for a moment, or a connection gone before accepting
    }
    auto client = std::make_shared<net::TcpStream>(std::move(sock));
    if (self->mode_ == Mode::Hold) {
      // Stored before it is counted, so a test woken by waitAccepted finds the connection there
      // for releaseOne.
      self->open_.push_back(client);
      self->noteAccepted();
      continue;
    }
    self->noteAccepted();
    net::asio::co_spawn(self->ex_, serve(self, client), net::asio::detached);
  }
}

net::Task<> Socks5Standin::serve(std::shared_ptr<Socks5Standin> self, std::shared_ptr<net::TcpStream> client) {
  // Three bytes are the version, a method count and a single method, so the client must offer
  // exactly one.
  std::array<uint8_t, 3> greeting{};
  if ((co_await net::readFull(*client, greeting)).err) co_return;
  if (self->mode_ == Mode::BadMethod) {
    std::array<uint8_t, 2> noMethod{0x05, 0xff};
    co_await client->write(noMethod);
    client->close();
    co_return;
  }
  std::array<uint8_t, 2> method{0x05, 0x00};
  if ((co_await client->write(method)).err) co_return;

  std::array<uint8_t, 4> head{};
  if ((co_await net::readFull(*client, head)).err) co_return;
  std::string host;
  if (head[3] == 0x01) {
    std::array<uint8_t, 4> a{};
    if ((co_await net::readFull(*client, a)).err) co_return;
    host = net::asio::ip::address_v4(a).to_string();
  } else if (head[3] == 0x04) {
    std::array<uint8_t, 16> a{};
    if ((co_await net::readFull(*client, a)).err) co_return;
    host = "[" + net::asio::ip::address_v6(a).to_string() + "]";
  } else {
    // Address types other than IPv4 and IPv6, such as a domain name, end the exchange with no
    // reply and nothing recorded.
    co_return;
  }
  std::array<uint8_t, 2> port{};
  if ((co_await net::readFull(*client, port)).err) co_return;
  {
    std::lock_guard lock(self->mu_);
    // The port arrives high byte first: 0x01, 0xbb gives 256 + 187 = 443.
    self->destinations_.push_back(host + ":" + std::to_string(port[0] << 8 | port[1]));
  }

  std::array<uint8_t, 10> reply{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  if (self->mode_ == Mode::Refuse) {
    reply[1] = self->refuseCode_;
    co_await client->write(reply);
    client->close();
    co_return;
  }
  auto up = co_await net::dialTcp(self->redirectTo_);
  if (!up) {
    // Reply code 5 is SOCKS5's "connection refused", sent here for whatever reason the dial
    // failed.
    reply[1] = 0x05;
    co_await client->write(reply);
    client->close();
    co_return;
  }
  if ((co_await client->write(reply)).err) co_return;
  net::StreamPtr upstream = *up;
  // Listing both ends lets stop() break a relay that is still running.
  self->open_.push_back(upstream);
  self->open_.push_back(client);
  co_await relay(client, upstream);
}

}  // namespace testsupport
