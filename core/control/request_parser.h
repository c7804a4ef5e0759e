// Reads one control request off the wire straight into a Request. Beast's own message type is
// not used: its fields store lengths in 16 bits and throw on a longer name or value, and it folds
// chunked trailers into the header fields. Here nothing throws on outside bytes (every problem
// is an error code), the header fields are the head's alone (trailer fields are dropped), and the
// body grows only to the limit the caller sets once the head is in.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

#include "core/control/http.h"

namespace core {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Until body_limit() is called the body is not limited here; callers set it after the head.
  // A head with more than `maxFields` fields fails with http::error::header_limit (each field
  // costs far more kept than it took on the wire).
  explicit RequestParser(size_t maxFields);

  // The request as read so far: method, target, path, query and the head's fields once the head
  // is done; the body bytes received (never more than the body limit).
  Request& request() { return req_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request req_;
  unsigned version_ = 11;
  size_t maxFields_;
  bool headDone_ = false;
};

}  // namespace core
