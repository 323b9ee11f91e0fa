// Result<T, E>: the value-or-error type every fallible function of the
// engine returns. Errors are values; nothing here throws across a module
// boundary.
//
//   Result<int, MyError> parse(std::string_view s);
//   TRY(auto n, parse(s));          // returns the error to the caller
//   TRY_VOID(check(n));             // for Result<void, E>
//
// Thread-safety: plain value type.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv {

// Wraps an error so Result's constructor can tell it from a value even when
// T and E are the same type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
    requires std::is_convertible_v<E2, E>
  Result(Err<E2> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2>
    requires std::is_convertible_v<E2, E>
  Result(Err<E2> err) : error_(std::in_place, E(std::move(err.error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace kv

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// TRY(decl, expr): evaluates expr (a Result); on error returns the error
// from the enclosing function, otherwise declares `decl` from the value.
#define TRY(decl, expr) TRY_IMPL(KV_CONCAT(try_result_, __LINE__), decl, expr)
#define TRY_IMPL(tmp, decl, expr)                     \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return ::kv::Err{std::move(tmp).error()}; \
  decl = std::move(tmp).value()

// TRY_VOID(expr): for Result<void, E> (or when the value is not needed).
#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto try_void_result = (expr);                                  \
    if (!try_void_result.ok())                                      \
      return ::kv::Err{std::move(try_void_result).error()};         \
  } while (0)
