// Errors as values. An Error is either empty (success, like a nil error) or holds a message and,
// optionally, the error it wraps. Layers add their prefix by wrapping, so callers can still walk
// down to the cause; fixed errors are compared by identity with is(); an error may carry a
// record of its own kind for callers that need more than the text (detail<T>()).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

class Error {
 public:
  Error() = default;

  // A new error with this exact message and no cause.
  static Error make(std::string message);
  // An error whose message is `message` and whose cause is `cause` (the message normally already
  // contains the cause's text, as "%w" formatting produces it).
  static Error wrap(std::string message, Error cause);
  // An operating-system or library error code; the message is the code's own text.
  static Error fromCode(std::error_code code);
  static Error fromCode(std::error_code code, std::string message);
  // An error with this message that carries `detail`, a record of the caller's own kind, and
  // wraps `cause` (none when empty).
  template <class T>
  static Error withDetail(std::string message, T detail, Error cause = {}) {
    return Error(std::make_shared<const Impl>(
        Impl{std::move(message), {}, std::move(cause.impl_), std::any(std::move(detail))}));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message; "<nil>" for an empty error, as %v prints it.
  const std::string& message() const;
  // The wrapped error, empty when there is none.
  Error cause() const;
  // The innermost error code found along the chain of causes, or an empty code.
  std::error_code code() const;

  // True when `target` is this error or any error it wraps (identity, not text).
  bool is(const Error& target) const;
  // True when the chain holds an error whose code equals `code`.
  bool hasCode(std::error_code code) const;
  // The first record of kind T along the chain (see withDetail), or nullptr.
  template <class T>
  const T* detail() const {
    for (auto p = impl_; p; p = p->cause)
      if (const T* d = std::any_cast<T>(&p->detail)) return d;
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Impl> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

namespace detail {
// What BASE_FIXED_ERROR builds: a plain error, or one that wraps a cause.
inline Error fixedError(std::string text) { return Error::make(std::move(text)); }
inline Error fixedError(std::string text, Error cause) { return Error::wrap(std::move(text), std::move(cause)); }
}  // namespace detail

}  // namespace base

// Defines `const base::Error& name()`, a fixed error: made once, on first use, and the same object
// on every call, so callers compare it by identity with Error::is(). A third argument is the
// cause the error wraps (evaluated once, with the error):
//   BASE_FIXED_ERROR(errEOF, "EOF")
//   BASE_FIXED_ERROR(errTimeout, "mux: i/o timeout", net::errTimeout())
// The function is declared in the header of the interface that owns the error; the macro, in a
// source file, is its definition (inside an anonymous namespace for an error of one file).
#define BASE_FIXED_ERROR(name, text, ...)                                                           \
  const ::base::Error& name() {                                                                     \
    static const ::base::Error fixed = ::base::detail::fixedError(text __VA_OPT__(, ) __VA_ARGS__); \
    return fixed;                                                                                   \
  }
