// Copying between two TCP connections inside the kernel, where the system offers a way (Linux:
// splice through a pipe): the bytes never enter this process, which saves a relay a copy each
// way. The system's part is chosen by the build: kernel_copy_linux.cpp, else
// kernel_copy_none.cpp, which offers nothing and leaves every copy to the relay's own buffer.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/net/tcp.h"

namespace net {

// Whether this system copies between TCP connections in the kernel at all.
bool kernelCopyAvailable();

// Copies src to dst: every chunk (at most 512 KiB) is counted into `counter` (when given) as it
// is read, before it is written; stops at the end of src, on an error, or when either connection
// is closed, and then returns true. Returns false when it cannot copy (no pipe could be had for
// the next chunk, or the system has no kernel copy); everything read until then has been
// written, and the caller copies the rest itself.
Task<bool> kernelCopy(TcpStream& dst, TcpStream& src, std::atomic<int64_t>* counter);

}  // namespace net
