#include "core/engine/owned_stream.h"

#include <boost/asio/dispatch.hpp>

namespace core {

void OwnedStream::close() {
  if (!stream_) return;
  // Runs inline when the caller is already on the loop (the proxy handlers); a handle dropped by
  // another thread must not touch the stream beside the loop's own work on it.
  net::asio::dispatch(loop_, [stream = std::move(stream_)] { stream->close(); });
}

}  // namespace core
