// Result<T>: a value or an Error. A thin [[nodiscard]] class over std::expected, so that a
// dropped result is a compiler warning; Status is Result<void>.
//
// A deliberate drop is spelled `(void)call();  // why it may fail silently`.
//
// Propagation, in the shape of Abseil's status macros:
//   KVN_RETURN_IF_ERROR(expr);                         // returns expr's error as it is
//   KVN_RETURN_IF_ERROR(expr, "reading %s", path);      // returns "reading <path>: <err>"
//   KVN_ASSIGN_OR_RETURN(auto v, expr);                 // v = *expr, or returns its error
//   KVN_ASSIGN_OR_RETURN(v, expr, "step %d", n);        // the same, wrapped
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace kvn {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Error>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Result>)Result(U&& v)
      : v_(std::in_place, std::forward<U>(v)) {}        // NOLINT: implicit by design
  Result(Error e) : v_(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T&& operator*() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *v_ : static_cast<T>(std::forward<U>(fallback));
  }

  // Only valid when !ok().
  const Error& error() const& { return v_.error(); }
  Error error() && { return std::move(v_.error()); }

 private:
  std::expected<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : v_(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return v_.error(); }
  Error error() && { return std::move(v_.error()); }

 private:
  std::expected<void, Error> v_;
};

using Status = Result<void>;

inline Status OkStatus() {
  return {};
}

// A new error with a formatted text. A %w verb prints its Error argument and wraps it.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return internal::ErrorFromFormat(format, {FormatArg(args)...});
}

// `err` prefixed with a formatted step: Wrap(err, "bridge request %s", kind) reads
// "bridge request OPEN: <err's text>", and Is/As still find err.
template <class... Args>
Error Wrap(const Error& err, std::string_view format, const Args&... args) {
  return Error::Wrapping(Format(format, args...) + ": " + err.Text(), err);
}

namespace internal {
inline Error WrapMaybe(Error err) {
  return err;
}
template <class... Args>
Error WrapMaybe(Error err, std::string_view format, const Args&... args) {
  return Wrap(err, format, args...);
}
}  // namespace internal

}  // namespace kvn

#define KVN_INTERNAL_CONCAT2(a, b) a##b
#define KVN_INTERNAL_CONCAT(a, b) KVN_INTERNAL_CONCAT2(a, b)

#define KVN_RETURN_IF_ERROR(expr, ...)                                                          \
  do {                                                                                          \
    auto&& kvn_status_ = (expr);                                                                \
    if (!kvn_status_.ok()) {                                                                    \
      return ::kvn::internal::WrapMaybe(                                                        \
          std::forward<decltype(kvn_status_)>(kvn_status_).error() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                           \
  } while (false)

#define KVN_INTERNAL_ASSIGN_OR_RETURN(tmp, lhs, expr, ...)                                \
  auto tmp = (expr);                                                                      \
  if (!tmp.ok()) {                                                                        \
    return ::kvn::internal::WrapMaybe(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                       \
  lhs = std::move(tmp).value()

#define KVN_ASSIGN_OR_RETURN(lhs, expr, ...)                                     \
  KVN_INTERNAL_ASSIGN_OR_RETURN(KVN_INTERNAL_CONCAT(kvn_result_, __LINE__), lhs, \
                                expr __VA_OPT__(, ) __VA_ARGS__)
