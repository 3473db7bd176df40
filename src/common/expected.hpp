#pragma once
// Failures as values: the project's result type and its helpers.
//
// libstdc++ 12's std::expected is not [[nodiscard]] and has no monadic members. Expected<T, E> is
// std::expected with the attribute, so a result nobody looks at fails the build
// (-Werror=unused-result); every fallible function returns it through its component's alias
// (codec::Result<T>, codec::Status, ...). `(void)` marks a result dropped on purpose.
//
//   common::Expected<int, Error> parse(std::string_view);
//   parse(s);              // error: ignoring return value
//   int n = TV_TRY(parse(s));

#include <expected>
#include <type_traits>
#include <utility>

namespace talvenor::common {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Expected(const Base& b) : Base(b) {}
  constexpr Expected(Base&& b) : Base(std::move(b)) {}
};

// Applies f to the value of e, or passes the error through.
template <class E, class F>
auto map_value(E&& e, F&& f) {
  using T = std::remove_cvref_t<E>;
  using R = std::invoke_result_t<F, decltype(*std::forward<E>(e))>;
  using Out = Expected<R, typename T::error_type>;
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
  using Out = Expected<typename T::value_type, Err>;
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
