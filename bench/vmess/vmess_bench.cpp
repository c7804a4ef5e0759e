// One VMess connection through a local v2ray server to a loopback sink (upload) and from a
// loopback source (download), per body cipher: the client thread's CPU time per GiB moved next to
// the time OpenSSL's same AEAD takes to seal and open the same amount in 8 KiB records in this
// process, and the client thread's heap allocations per chunk (C++ operator new and OpenSSL's own
// allocations, counted separately). Beside it, Debian's v2ray as the client (a SOCKS inbound and
// a VMess outbound to the same server), fed and drained through its SOCKS port by this process:
// the CPU time of that whole v2ray process per GiB, and the ratio of ours to it.
//
// Usage: vmess_bench [MiB per direction, default 1024]
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/vmess/alloc_count.h"
#include "lib/net/event.h"
#include "lib/net/loop.h"
#include "lib/net/socks_connect.h"
#include "lib/net/tcp.h"
#include "lib/vmess/client.h"
#include "lib/vmess/conn.h"
#include "tests/lib/vmess/peer.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/v2ray_server.h"

namespace {

using namespace std::chrono_literals;
using net::Task;

struct cpuTime {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
};

// CPU time of the calling thread.
cpuTime threadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
}

// CPU time of a whole process (all its threads), from /proc.
cpuTime processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {utime / tick, stime / tick};
}

struct counters {
  cpuTime cpu;
  uint64_t news = 0, sslAllocs = 0;
};
counters sample() { return {threadCpu(), allocCount::newCalls(), allocCount::opensslCalls()}; }

// OpenSSL's AEAD over `bytes` in 8 KiB records, the way a record layer uses it; thread CPU seconds.
double aeadBaseline(const EVP_CIPHER* cipher, size_t keyLen, uint64_t bytes, bool open, size_t recSize = 8192) {
  std::vector<uint8_t> key(keyLen, 7), rec(recSize + 16, 1);
  uint8_t nonce[12] = {0};
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, cipher, nullptr, key.data(), nonce);
  EVP_CIPHER_CTX* opn = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(opn, cipher, nullptr, key.data(), nonce);
  std::vector<std::vector<uint8_t>> sealed;
  if (open) {
    // Real sealed records to open (a handful, reused round robin).
    for (uint16_t i = 0; i < 16; ++i) {
      nonce[1] = static_cast<uint8_t>(i);
      std::vector<uint8_t> r(recSize + 16, static_cast<uint8_t>(i));
      int len = 0;
      EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(seal, r.data(), &len, r.data(), static_cast<int>(recSize));
      EVP_EncryptFinal_ex(seal, r.data() + recSize, &len);
      EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, r.data() + recSize);
      sealed.push_back(r);
    }
  }
  uint64_t records = bytes / recSize;
  auto start = threadCpu();
  for (uint64_t i = 0; i < records; ++i) {
    int len = 0;
    if (!open) {
      nonce[0] = static_cast<uint8_t>(i >> 8);
      nonce[1] = static_cast<uint8_t>(i);
      EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(seal, rec.data(), &len, rec.data(), static_cast<int>(recSize));
      EVP_EncryptFinal_ex(seal, rec.data() + recSize, &len);
      EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, rec.data() + recSize);
    } else {
      const auto& r = sealed[i % 16];
      nonce[0] = 0;
      nonce[1] = static_cast<uint8_t>(i % 16);
      uint8_t tag[16];
      std::memcpy(tag, r.data() + recSize, 16);
      EVP_DecryptInit_ex(opn, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(opn, rec.data(), &len, r.data(), static_cast<int>(recSize));
      EVP_CIPHER_CTX_ctrl(opn, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(opn, rec.data() + recSize, &len) != 1) {
        fprintf(stderr, "baseline open failed\n");
        std::exit(1);
      }
    }
  }
  double took = threadCpu().total() - start.total();
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(opn);
  return took;
}

// A stream in memory: reads hand out a prepared byte string in pieces of up to 32 KiB (as a TCP
// read would), writes are dropped.
class memoryStream final : public net::Stream {
 public:
  explicit memoryStream(std::vector<uint8_t> in) : in_(std::move(in)) {}
  Task<net::IoResult> read(std::span<uint8_t> buf) override {
    if (pos_ == in_.size()) co_return net::IoResult{0, net::errEOF()};
    size_t n = std::min({buf.size(), in_.size() - pos_, size_t{32 * 1024}});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return net::IoResult{n, {}};
  }
  Task<net::IoResult> write(std::span<const uint8_t> buf) override { co_return net::IoResult{buf.size(), {}}; }
  Task<base::Error> closeWrite() override { co_return base::Error{}; }
  void close() override {}
  void setReadDeadline(std::optional<net::TimePoint>) override {}
  void setWriteDeadline(std::optional<net::TimePoint>) override {}

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

vmess::Key16 fixedKey(uint8_t start) {
  vmess::Key16 k{};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

// The connection's own work without sockets: sealing `bytes` written in 64 KiB pieces, or opening
// `bytes` that arrive as chunks of `chunkSize` payload bytes. Thread CPU seconds.
Task<double> inProcess(uint8_t sec, bool reading, uint64_t bytes, size_t chunkSize) {
  std::vector<uint8_t> wire;
  if (reading) {
    vmesstest::peer peer(sec, true, fixedKey(0), fixedKey(16), 7);
    wire = peer.responseHeader();
    wire.reserve(bytes + bytes / chunkSize * 18 + 64);
    std::vector<uint8_t> payload(chunkSize, 0x33);
    for (uint64_t done = 0; done < bytes; done += chunkSize) {
      auto c = peer.responseChunk(payload);
      wire.insert(wire.end(), c.begin(), c.end());
    }
  }
  auto stream = std::make_shared<memoryStream>(std::move(wire));
  vmess::conn c(stream, sec, true, fixedKey(0xa0), *vmess::parseAddr("1.2.3.4:80"));
  if (c.setSecrets(fixedKey(0), fixedKey(16), 7)) co_return -1;
  std::vector<uint8_t> buf(64 * 1024, 0x44);
  auto start = threadCpu();
  uint64_t done = 0;
  while (done < bytes) {
    auto r = reading ? co_await c.read(buf) : co_await c.write(buf);
    if (r.err) co_return -1;
    done += r.n;
  }
  co_return threadCpu().total() - start.total();
}

// The loopback peer behind v2ray, on its own thread: a sink that counts, a source that sends.
struct peers {
  net::NetLoop loop;
  std::atomic<uint64_t> sunk{0};
  uint64_t sourceBytes = 0;
  std::optional<net::tcp::acceptor> sinkAcc, sourceAcc;

  static Task<> sink(std::shared_ptr<net::TcpStream> s, std::atomic<uint64_t>* total) {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto r = co_await s->read(buf);
      total->fetch_add(r.n, std::memory_order_relaxed);
      if (r.err) break;
    }
  }
  static Task<> source(std::shared_ptr<net::TcpStream> s, uint64_t bytes) {
    std::vector<uint8_t> buf(256 * 1024, 0x5c);
    uint64_t sent = 0;
    while (sent < bytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
      auto w = co_await s->write({buf.data(), n});
      if (w.err) co_return;
      sent += n;
    }
    std::vector<uint8_t> drain(4096);
    while (!(co_await s->read(drain)).err) {
    }
  }
  template <class F>
  static Task<> acceptLoop(net::tcp::acceptor* acc, F serve) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(net::useTuple);
      if (ec) co_return;
      net::asio::co_spawn(acc->get_executor(), serve(std::make_shared<net::TcpStream>(std::move(sock))),
                          net::asio::detached);
    }
  }
  void start(uint64_t bytes) {
    sourceBytes = bytes;
    loop.runSync([&] {
      sinkAcc.emplace(std::move(*net::listenTcp(loop.executor(), "127.0.0.1:0")));
      sourceAcc.emplace(std::move(*net::listenTcp(loop.executor(), "127.0.0.1:0")));
      net::asio::co_spawn(loop.executor(), acceptLoop(&*sinkAcc, [this](auto s) { return sink(s, &sunk); }),
                          net::asio::detached);
      net::asio::co_spawn(loop.executor(), acceptLoop(&*sourceAcc, [this](auto s) { return source(s, sourceBytes); }),
                          net::asio::detached);
    });
  }
  void stop() {
    loop.runSync([&] {
      sinkAcc->close();
      sourceAcc->close();
    });
  }
};

// The client under test: ours, working on this thread, or a v2ray process reached through its SOCKS
// inbound, whose CPU time is its whole process's.
struct via {
  std::optional<vmess::Client> ours;
  uint16_t socksPort = 0;
  pid_t pid = -1;
  counters sample() const { return ours ? ::sample() : counters{processCpu(pid), 0, 0}; }
};

Task<base::Result<net::StreamPtr>> dialVia(const via& v, std::string target) {
  if (v.ours) co_return co_await v.ours->Dial(net::Context::withTimeout(10s), target);
  auto tcp = co_await net::dialTcp("127.0.0.1:" + std::to_string(v.socksPort));
  if (!tcp) co_return tcp.error();
  auto hostPort = net::splitTarget(target);
  if (!hostPort) co_return hostPort.error();
  if (auto err = co_await net::socksConnect(**tcp, hostPort->first, hostPort->second)) co_return err;
  co_return net::StreamPtr(*tcp);
}

struct result {
  counters before, after;
  double wall = 0;
  uint64_t bytes = 0;
  std::string error;
};

Task<result> upload(via c, std::string target, uint64_t bytes, std::atomic<uint64_t>* sunk) {
  result res;
  auto dialed = co_await dialVia(c, target);
  if (!dialed) {
    res.error = dialed.error().message();
    co_return res;
  }
  auto s = *dialed;
  std::vector<uint8_t> buf(64 * 1024, 0xa5);
  uint64_t base = sunk->load();
  // One write first, so buffers are in place before counting.
  co_await s->write(buf);
  bytes -= buf.size();
  auto wallStart = net::Clock::now();
  res.before = c.sample();
  uint64_t sent = 0;
  while (sent < bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    auto w = co_await s->write({buf.data(), n});
    if (w.err) {
      res.error = w.err.message();
      break;
    }
    sent += n;
  }
  if (c.ours) res.after = c.sample();
  // v2ray may still hold what it read: its CPU counts until the sink has everything.
  while (sunk->load() - base < bytes + buf.size()) co_await net::sleepFor(1ms);
  if (!c.ours) res.after = c.sample();
  res.wall = std::chrono::duration<double>(net::Clock::now() - wallStart).count();
  res.bytes = sent;
  s->close();
  co_return res;
}

Task<result> download(via c, std::string target, uint64_t bytes) {
  result res;
  auto dialed = co_await dialVia(c, target);
  if (!dialed) {
    res.error = dialed.error().message();
    co_return res;
  }
  auto s = *dialed;
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  // The first read brings in the response header and the buffers.
  auto first = co_await s->read(buf);
  got += first.n;
  auto wallStart = net::Clock::now();
  res.before = c.sample();
  while (got < bytes) {
    auto r = co_await s->read(buf);
    got += r.n;
    if (r.err) {
      res.error = r.err.message();
      break;
    }
  }
  res.after = c.sample();
  res.wall = std::chrono::duration<double>(net::Clock::now() - wallStart).count();
  res.bytes = got - first.n;
  s->close();
  co_return res;
}

double cpuPerGib(const result& r) {
  return (r.after.cpu.total() - r.before.cpu.total()) / (static_cast<double>(r.bytes) / (1024.0 * 1024 * 1024));
}
double mibPerSec(const result& r) { return static_cast<double>(r.bytes) / (1024.0 * 1024) / r.wall; }

void report(const char* what, const result& r, double baseline, const char* baseName) {
  if (!r.error.empty()) {
    printf("  %-9s FAILED: %s\n", what, r.error.c_str());
    return;
  }
  double gib = static_cast<double>(r.bytes) / (1024.0 * 1024 * 1024);
  double user = (r.after.cpu.user - r.before.cpu.user) / gib;
  double sys = (r.after.cpu.sys - r.before.cpu.sys) / gib;
  double per8k = static_cast<double>(r.bytes) / 8192.0;
  printf("  %-9s client CPU %.3f s/GiB (user %.3f + sys %.3f)", what, user + sys, user, sys);
  if (baseline > 0) printf(" = %.2fx %s, user alone %.2fx", (user + sys) / baseline, baseName, user / baseline);
  printf("; %.0f MiB/s; heap allocations per 8 KiB moved: %.4f new, %.4f OpenSSL (%llu and %llu in all)\n",
         mibPerSec(r), static_cast<double>(r.after.news - r.before.news) / per8k,
         static_cast<double>(r.after.sslAllocs - r.before.sslAllocs) / per8k,
         static_cast<unsigned long long>(r.after.news - r.before.news),
         static_cast<unsigned long long>(r.after.sslAllocs - r.before.sslAllocs));
}

// The v2ray client's figures for the same transfer, and ours as a share of them.
void reportPeer(const char* what, const result& ours, const result& peer) {
  if (!peer.error.empty()) {
    printf("  %-9s v2ray client FAILED: %s\n", what, peer.error.c_str());
    return;
  }
  printf("  %-9s v2ray client CPU %.3f s/GiB (process), %.0f MiB/s", what, cpuPerGib(peer), mibPerSec(peer));
  if (ours.error.empty())
    printf("; ours/v2ray: CPU %.2fx, throughput %.2fx", cpuPerGib(ours) / cpuPerGib(peer),
           mibPerSec(ours) / mibPerSec(peer));
  printf("\n");
}

// Debian's v2ray as a VMess client: a SOCKS inbound on loopback, a VMess outbound to `server`.
class v2rayClient {
 public:
  v2rayClient(const testsupport::V2RayServer& server, const std::string& security) {
    port_ = testsupport::freePort();
    std::ostringstream cfg;
    cfg << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" << port_
        << R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}}],)"
        << R"("outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)"
        << server.aeadPort() << R"(,"users":[{"id":")" << server.uuid() << R"(","alterId":0,"security":")" << security
        << R"("}]}]}}]})";
    auto path = dir_.file("client.json");
    testsupport::writeFile(path, cfg.str());
    testsupport::ProcessOptions po;
    po.logPath = dir_.file("client.log");
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{"v2ray", "-config", path}, po);
    if (!testsupport::waitForPort(port_, 10s)) {
      fprintf(stderr, "vmess_bench: the v2ray client did not start: %s\n", proc_->output().c_str());
      std::exit(1);
    }
  }
  via route() const { return via{std::nullopt, port_, proc_->pid()}; }

 private:
  testsupport::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

}  // namespace

int main(int argc, char** argv) {
  allocCount::hookOpenSSL();
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t bytes = mib * 1024 * 1024;
  if (!testsupport::v2rayAvailable()) {
    fprintf(stderr, "vmess_bench: v2ray not found (tools/setup.sh installs it)\n");
    return 1;
  }
  testsupport::V2RayServer server;
  peers p;
  p.start(bytes);
  std::string sinkAddr, sourceAddr;
  p.loop.runSync([&] {
    sinkAddr = "127.0.0.1:" + std::to_string(p.sinkAcc->local_endpoint().port());
    sourceAddr = "127.0.0.1:" + std::to_string(p.sourceAcc->local_endpoint().port());
  });
  net::NetLoop client;

  printf("vmess: %llu MiB each way per cipher through v2ray %s (AEAD header)\n",
         static_cast<unsigned long long>(mib), server.aeadAddr().c_str());
  struct cipherCase {
    const char* name;
    const EVP_CIPHER* cipher;
    size_t keyLen;
  } cases[] = {{"aes-128-gcm", EVP_aes_128_gcm(), 16}, {"chacha20-poly1305", EVP_chacha20_poly1305(), 32}};
  const double gib = static_cast<double>(bytes) / (1 << 30);
  for (const auto& c : cases) {
    double sealBase = 0, openBase = 0, open2k = 0;
    client.runSync([&] {
      sealBase = aeadBaseline(c.cipher, c.keyLen, bytes, false) / gib;
      openBase = aeadBaseline(c.cipher, c.keyLen, bytes, true) / gib;
      open2k = aeadBaseline(c.cipher, c.keyLen, bytes, true, 2048) / gib;
    });
    printf("%s: OpenSSL in-process, 8 KiB records: seal %.3f s/GiB, open %.3f s/GiB (2 KiB records: open %.3f)\n",
           c.name, sealBase, openBase, open2k);
    via ours{vmess::Client{server.aeadAddr(), server.uuid(), 0, c.name, std::nullopt}};
    v2rayClient peer(server, c.name);
    auto up = net::runBlocking(client.executor(), upload(ours, sinkAddr, bytes, &p.sunk));
    report("upload", up, sealBase, "seal");
    auto peerUp = net::runBlocking(client.executor(), upload(peer.route(), sinkAddr, bytes, &p.sunk));
    reportPeer("upload", up, peerUp);
    auto down = net::runBlocking(client.executor(), download(ours, sourceAddr, bytes));
    report("download", down, openBase, "open");
    auto peerDown = net::runBlocking(client.executor(), download(peer.route(), sourceAddr, bytes));
    reportPeer("download", down, peerDown);
  }
  // The connection's own work, without sockets.
  const uint64_t memBytes = std::min<uint64_t>(bytes, 256ull << 20);
  const double memGib = static_cast<double>(memBytes) / (1 << 30);
  printf("without sockets (%llu MiB through the connection's code in memory), thread CPU s/GiB:\n",
         static_cast<unsigned long long>(memBytes >> 20));
  for (uint8_t sec : {vmess::kSecAES128GCM, vmess::kSecChaCha20Poly1305, vmess::kSecNone}) {
    double w = net::runBlocking(client.executor(), inProcess(sec, false, memBytes, 8192)) / memGib;
    double r8 = net::runBlocking(client.executor(), inProcess(sec, true, memBytes, 8192)) / memGib;
    double r2 = net::runBlocking(client.executor(), inProcess(sec, true, memBytes, 2048)) / memGib;
    printf("  %-18s write %.3f, read 8 KiB chunks %.3f, read 2 KiB chunks %.3f\n",
           sec == vmess::kSecAES128GCM ? "aes-128-gcm" : sec == vmess::kSecChaCha20Poly1305 ? "chacha20-poly1305" : "none",
           w, r8, r2);
  }
  // The same path without a cipher: what moving the bytes through the sockets costs by itself.
  printf("none (no body cipher):\n");
  via plain{vmess::Client{server.aeadAddr(), server.uuid(), 0, "none", std::nullopt}};
  report("upload", net::runBlocking(client.executor(), upload(plain, sinkAddr, bytes, &p.sunk)), 0, "");
  report("download", net::runBlocking(client.executor(), download(plain, sourceAddr, bytes)), 0, "");
  p.stop();
  return 0;
}
