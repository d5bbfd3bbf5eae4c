#pragma once
// The outcome of an operation: its value, or the error that callers log or answer with (a
// text unless a module carries a richer error record).
//   Result<T> f();  ...  auto r = f(); if (!r) return fail(r.error()); use(*r);
//   Status g();     ...  if (auto st = g(); !st) log(st.error());
// An error is made with fail(...), which converts to any Result of that error type.
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace torvane {

// An error on its way into a Result (keeps Result<std::string> unambiguous).
template <class E = std::string>
struct [[nodiscard]] Failure {
  E error;
};
inline Failure<> fail(std::string text) { return Failure<>{std::move(text)}; }
template <class E>
requires(!std::convertible_to<E, std::string>) Failure<E> fail(E error) { return Failure<E>{std::move(error)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}
  static Result failure(E error) { return Result(Failure<E>{std::move(error)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `other` on failure.
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

  // The error; empty on success.
  const E& error() const {
    static const E none{};
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> f) : error_(std::move(f.error)) {}
  static Result success() { return Result(); }
  static Result failure(E error) { return Result(Failure<E>{std::move(error)}); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The error; empty on success.
  const E& error() const {
    static const E none{};
    return error_ ? *error_ : none;
  }

 private:
  std::optional<E> error_;
};

// Success, or the error text.
using Status = Result<void>;

}  // namespace torvane
