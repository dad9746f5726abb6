#pragma once
// Errors are values: a Result holds the value or the error text. It is
// [[nodiscard]], so a dropped error is a compiler warning, not a silent loss.

#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace base {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Expected = std::expected<T, std::string>;
  using Expected::Expected;
  using Expected::operator=;
  // What std::expected's own members (transform, and_then) give back.
  constexpr Result(Expected&& other) : Expected(std::move(other)) {}
  constexpr Result(const Expected& other) : Expected(other) {}

  // Without this, std::expected's operator==(expected, U) takes a Result as U.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const Expected&>(a) == static_cast<const Expected&>(b);
  }
};

// fail("{}: {}", path, err) builds the error side of any Result.
template <typename... Args>
[[nodiscard]] std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace base

// Evaluate a Result; return its error from the enclosing function, else yield
// the value (nothing for Result<void>).
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
