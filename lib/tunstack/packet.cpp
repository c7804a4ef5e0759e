#include "lib/tunstack/packet.h"

#include "lwip/pbuf.h"

namespace tunstack {

namespace {
size_t fillParts(pbuf* chain, std::span<iovec, kMaxPacketParts> out) {
  size_t n = 0;
  for (pbuf* q = chain; q && n < out.size(); q = q->next) {
    if (q->len == 0) continue;
    out[n++] = iovec{q->payload, q->len};
  }
  return n;
}
}  // namespace

InPacket& InPacket::operator=(InPacket&& other) noexcept {
  if (this != &other) {
    if (buf_) pbuf_free(buf_);
    buf_ = other.buf_;
    other.buf_ = nullptr;
  }
  return *this;
}

InPacket::~InPacket() {
  if (buf_) pbuf_free(buf_);
}

std::span<uint8_t> InPacket::room() const {
  if (!buf_) return {};
  return {static_cast<uint8_t*>(buf_->payload), buf_->len};
}

pbuf* InPacket::release() {
  pbuf* p = buf_;
  buf_ = nullptr;
  return p;
}

OutPacket::OutPacket(pbuf* chain, net::PacketOffload offload) : chain_(chain), offload_(offload) { pbuf_ref(chain_); }

OutPacket OutPacket::copyOf(std::span<const uint8_t> bytes, const net::PacketOffload& offload) {
  if (bytes.empty() || bytes.size() > 0xffff) return {};
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM);
  if (!p) return {};
  pbuf_take(p, bytes.data(), static_cast<u16_t>(bytes.size()));
  OutPacket out(p, offload);
  pbuf_free(p);  // the packet holds its own reference
  return out;
}

OutPacket& OutPacket::operator=(OutPacket&& other) noexcept {
  if (this != &other) {
    if (chain_) pbuf_free(chain_);
    chain_ = other.chain_;
    offload_ = other.offload_;
    other.chain_ = nullptr;
  }
  return *this;
}

OutPacket::~OutPacket() {
  if (chain_) pbuf_free(chain_);
}

size_t OutPacket::size() const { return chain_ ? chain_->tot_len : 0; }

uint8_t OutPacket::ipVersion() const {
  if (!chain_ || chain_->len == 0) return 0;
  return static_cast<const uint8_t*>(chain_->payload)[0] >> 4;
}

size_t OutPacket::parts(std::span<iovec, kMaxPacketParts> out) const { return fillParts(chain_, out); }

std::vector<uint8_t> OutPacket::bytes() const {
  std::vector<uint8_t> out(size());
  if (chain_) pbuf_copy_partial(chain_, out.data(), static_cast<u16_t>(out.size()), 0);
  return out;
}

}  // namespace tunstack
