// Packets between the device and the stack, held in the stack's own buffers so that neither way
// copies them in user space: the device reads straight into an InPacket and writes an
// OutPacket's pieces with one gathered write. Both live on the network loop, like the stack.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/net/packet_offload.h"

struct pbuf;

namespace tunstack {

// The most pieces an outbound packet is held in.
constexpr size_t kMaxPacketParts = 16;

// Room for one packet from the device (Stack::inputBuffer), handed back with the length read
// (Stack::input). Dropped unused, its buffer is freed.
class InPacket {
 public:
  InPacket() = default;
  InPacket(InPacket&& other) noexcept : buf_(other.buf_) { other.buf_ = nullptr; }
  InPacket& operator=(InPacket&& other) noexcept;
  ~InPacket();

  // Where to read the packet to (empty once the stack is closed).
  std::span<uint8_t> room() const;

 private:
  friend class Stack;
  explicit InPacket(pbuf* buf) : buf_(buf) {}
  pbuf* release();
  pbuf* buf_ = nullptr;
};

// One packet the stack sends towards the device, with what it leaves to the device's side.
class OutPacket {
 public:
  OutPacket() = default;
  OutPacket(OutPacket&& other) noexcept : chain_(other.chain_), offload_(other.offload_) { other.chain_ = nullptr; }
  OutPacket& operator=(OutPacket&& other) noexcept;
  ~OutPacket();

  // A packet made outside lwIP, copied into a buffer of its own (empty when out of memory).
  static OutPacket copyOf(std::span<const uint8_t> bytes, const net::PacketOffload& offload = {});

  size_t size() const;
  // 4 or 6 (0 for an empty packet).
  uint8_t ipVersion() const;
  const net::PacketOffload& offload() const { return offload_; }
  // The packet's pieces in order; how many were written to `out`.
  size_t parts(std::span<iovec, kMaxPacketParts> out) const;
  // A copy in one piece.
  std::vector<uint8_t> bytes() const;

 private:
  friend struct StackImpl;
  // Takes a reference to `chain` (at most kMaxPacketParts pieces).
  OutPacket(pbuf* chain, net::PacketOffload offload);
  pbuf* chain_ = nullptr;
  net::PacketOffload offload_;
};

}  // namespace tunstack
