#pragma once
// Errors are values: a Result holds the value or the error text.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

template <typename T>
using Result = std::expected<T, std::string>;

// fail("{}: {}", path, err) builds the error side of any Result.
template <typename... Args>
[[nodiscard]] std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace base

// Evaluate a Result; return its error from the enclosing function, else yield the value.
#define TRY(expr)                                                       \
  ({                                                                    \
    auto&& try_result_ = (expr);                                        \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                     \
  })

// For Result<void>: return the error, yield nothing.
#define TRY_VOID(expr)                                                  \
  do {                                                                  \
    auto&& try_result_ = (expr);                                        \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)
