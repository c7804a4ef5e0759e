// Kernel-side copying between two TCP connections (Linux splice through a pipe): the bytes never
// enter this process, which saves the relay a copy each way.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/net/tcp.h"

namespace core {

// Whether the kernel copy is available for these two streams (both plain TCP, on Linux).
bool canSplice(net::Stream& dst, net::Stream& src);

// Copies src to dst like ioCopyCount: every chunk (at most 32 KiB) is counted into `counter` when
// read, before it is written; stops at the end of src, on an error, or when either connection is
// closed, and then returns true. Returns false when no pipe could be had for the next chunk;
// everything read until then has been written, and the caller copies the rest itself.
net::Task<bool> spliceCopyCount(net::TcpStream& dst, net::TcpStream& src, std::atomic<int64_t>& counter);

}  // namespace core
