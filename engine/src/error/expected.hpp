#pragma once
// A value or an error: the engine's failures travel as values, never as exceptions.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindle::error {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : data_(std::in_place_index<0>) {}
  Expected(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, T>) &&
             (!std::is_same_v<std::decay_t<U>, Expected>)
  Expected(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
  Expected(Unexpected<G> e) : data_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : error_(E(std::move(e.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace brindle::error

// Early return on failure inside a function returning an Expected.
#define BRINDLE_TRY(var, expr)                                        \
  auto var##_result_ = (expr);                                        \
  if (!var##_result_) return ::brindle::error::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

#define BRINDLE_TRY_VOID(expr)                                        \
  do {                                                                \
    auto brindle_try_result_ = (expr);                                \
    if (!brindle_try_result_)                                         \
      return ::brindle::error::unexpected(std::move(brindle_try_result_).error()); \
  } while (0)
