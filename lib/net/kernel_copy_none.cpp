// Systems without a kernel copy between sockets: the relay copies through its own buffer.
#include "lib/net/kernel_copy.h"

namespace net {

bool kernelCopyAvailable() { return false; }

Task<bool> kernelCopy(TcpStream&, TcpStream&, std::atomic<int64_t>*) { co_return false; }

}  // namespace net
