#pragma once
// Small helpers for failures as values. libstdc++ 12 has std::expected without its monadic members.

#include <expected>
#include <type_traits>
#include <utility>

namespace talvenor::common {

// Applies f to the value of e, or passes the error through.
template <class E, class F>
auto map_value(E&& e, F&& f) {
  using T = std::remove_cvref_t<E>;
  using R = std::invoke_result_t<F, decltype(*std::forward<E>(e))>;
  using Out = std::expected<R, typename T::error_type>;
  if (!e) return Out(std::unexpect, std::forward<E>(e).error());
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(f)(*std::forward<E>(e));
    return Out();
  } else {
    return Out(std::forward<F>(f)(*std::forward<E>(e)));
  }
}

// Applies f to the error of e, or passes the value through.
template <class E, class F>
auto map_error(E&& e, F&& f) {
  using T = std::remove_cvref_t<E>;
  using Err = std::invoke_result_t<F, decltype(std::forward<E>(e).error())>;
  using Out = std::expected<typename T::value_type, Err>;
  if (!e) return Out(std::unexpect, std::forward<F>(f)(std::forward<E>(e).error()));
  if constexpr (std::is_void_v<typename T::value_type>) {
    return Out();
  } else {
    return Out(*std::forward<E>(e));
  }
}

}  // namespace talvenor::common

// Evaluates an expression giving a std::expected; on failure returns its error from the enclosing
// function, otherwise yields the value (a GNU statement expression, which g++ and clang both take).
// Failures are the rare path and are laid out away from the code that goes on.
#define TV_TRY(...)                                              \
  ({                                                             \
    auto&& tv_try_result_ = (__VA_ARGS__);                       \
    if (!tv_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(tv_try_result_).error()); \
    *std::move(tv_try_result_);                                  \
  })
