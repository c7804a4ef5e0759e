/*
 * Builds errors as immutable, shared chains, with an empty impl_ meaning no error. Wrapping links
 * to the cause's own node instead of copying it, which lets is() find an error by identity under
 * later layers.
 */
#include "lib/base/error.h"

namespace base {

Error Error::make(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, nullptr, {}}));
}

Error Error::wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, std::move(cause.impl_), {}}));
}

Error Error::fromCode(std::error_code code) { return fromCode(code, code.message()); }

Error Error::fromCode(std::error_code code, std::string message) {
  // A zero code means success and yields no error, whatever the message says.
  if (!code) return {};
  return Error(std::make_shared<const Impl>(Impl{std::move(message), code, nullptr, {}}));
}

const std::string& Error::message() const {
  static const std::string nil = "<nil>";
  return impl_ ? impl_->message : nil;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

std::error_code Error::code() const {
  std::error_code found;
  // Later finds overwrite earlier ones, so the innermost code wins; hasCode() instead accepts a
  // match at any layer.
  for (auto p = impl_; p; p = p->cause)
    if (p->code) found = p->code;
  return found;
}

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.impl_) return !impl_;
  for (auto p = impl_; p; p = p->cause)
    if (p == target.impl_) return true;
  return false;
}

bool Error::hasCode(std::error_code code) const {
  for (auto p = impl_; p; p = p->cause)
    if (p->code == code) return true;
  return false;
}

}  // namespace base
