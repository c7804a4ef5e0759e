/*
 * Fills a Request from the callbacks Beast's parser makes while reading: the request line first,
 * then the head's fields, then body bytes as they arrive. The end of the head sets a flag that
 * makes later fields ignored.
 */
#include "core/control/request_parser.h"

#include <cctype>

namespace core {

namespace http = boost::beast::http;

// Lifts Beast's default body limit, leaving the caller's own limit to apply.
RequestParser::RequestParser(size_t maxFields) : maxFields_(maxFields) { body_limit(boost::none); }

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  auto q = req_.target.find('?');
  // Without a '?' q is npos and the whole target becomes the path; "/a?b=1" gives "/a" and "b=1".
  req_.path = req_.target.substr(0, q);
  if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // a request parser never sees a status line
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  if (headDone_) return;  // a trailer field: the head decided what this request is
  // Checked before storing: with a maximum of 2, a field arriving when two are held fails.
  if (req_.headers.size() >= maxFields_) {
    ec = http::error::header_limit;
    return;
  }
  // Names are stored in lower case, so lookups must use lower case too.
  std::string lowered(name.data(), name.size());
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  req_.headers.emplace(std::move(lowered), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) { headDone_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  // Tells Beast how many bytes were consumed; here that is the whole piece.
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  // Beast has already removed the chunk framing, so chunked and plain bodies end up alike.
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace core
