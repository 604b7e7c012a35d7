// Result<T>: a value, or the user-facing error text of the operation that failed.
//
// Errors are values in this code base: a function that can fail returns Result<T> carrying
// the exact text the user will see. The type is [[nodiscard]], so dropping one is a compile
// error; ignoring an error on purpose is written out as `(void)` or `.ignore()` where it
// happens.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

// The error half of a Result: one user-facing text.
struct Error {
  std::string message;
};

// Builds an Error from text; `return fail("That matter no longer exists.");`
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value)  // NOLINT(google-explicit-constructor): implicit by design
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(error)) {}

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
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error text; only valid when !ok().
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  // The error, to pass on from a function returning another Result type.
  Error err() const { return std::get<1>(state_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  // Drops the outcome on purpose.
  void ignore() const {}

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error)  // NOLINT(google-explicit-constructor)
      : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Error err() const { return Error{error_}; }
  void ignore() const {}

 private:
  std::string error_;
  bool failed_ = false;
};

// The successful Result<void>.
inline Result<void> ok_result() { return {}; }

}  // namespace quorvane
