#pragma once
// One command row from its parts: name, argument readers, windows, where it
// runs and a handler with typed parameters, e.g.
//   row("hub_history", args(Text{"query"}, Whole{"offset"}), kHub, kNow, route<hub::hub_history>),
// where hub_history(std::string_view query, std::int64_t offset) returns a Result.
// The handler's parameters must take the readers' values in order (a text as
// std::string or std::string_view, a whole number as std::int64_t, a number as
// double, an optional text as std::optional<std::string>, a list of texts as
// std::vector<std::string>, any value as base::Json, an optional one as
// std::optional<base::Json>), optionally after a first
// `const CommandContext&`; a row that does not fit does not compile. A command
// whose module is not built yet takes `unbuilt` and answers "not available".
// A handler may return void, base::Json or anything it converts from, an
// std::optional of one (empty answers null), a Result of one, or an Answer.

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "main/dispatch.h"

namespace orvel::rows {

// A reader: the key it reads and, in its type, the kind.
template <ArgKind K>
struct Arg {
  std::string_view key;
};
using Text = Arg<ArgKind::Text>;
using Flag = Arg<ArgKind::Flag>;
using Whole = Arg<ArgKind::Whole>;
using Number = Arg<ArgKind::Number>;
using OptText = Arg<ArgKind::OptionalText>;
using Texts = Arg<ArgKind::TextList>;
using AnyValue = Arg<ArgKind::Any>;
using OptAny = Arg<ArgKind::OptionalAny>;

template <auto Fn>
struct Route {};
template <auto Fn>
inline constexpr Route<Fn> route{};

struct Unbuilt {};
inline constexpr Unbuilt unbuilt{};

inline constexpr Windows kHub = Windows::Hub;
inline constexpr Windows kBar = Windows::Bar;
inline constexpr Windows kPolish = Windows::Polish;
inline constexpr Runs kNow = Runs::Now;
inline constexpr Runs kTask = Runs::Task;
inline constexpr Runs kBlocking = Runs::Blocking;

namespace detail {

// A parameter takes a kind when its plain type is the kind's value, or a view of it.
template <ArgKind K, typename P>
constexpr bool takes() {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, ArgValueOf<K>>) {
    return std::is_same_v<P, T> || std::is_same_v<P, const T&>;
  } else if constexpr (K == ArgKind::Text) {
    return std::is_same_v<P, std::string_view>;
  } else if constexpr (K == ArgKind::TextList) {
    return std::is_same_v<P, std::span<const std::string>>;
  } else {
    return false;
  }
}

template <typename F>
struct Signature;
template <typename R, typename... P>
struct Signature<R (*)(P...)> {
  using Return = R;
  using Params = std::tuple<P...>;
};
template <typename R, typename... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

template <typename Params>
constexpr bool wants_context() {
  if constexpr (std::tuple_size_v<Params> == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<0, Params>, const CommandContext&>;
  }
}

template <typename Params, std::size_t Skip, ArgKind... Ks, std::size_t... I>
constexpr bool params_take(std::index_sequence<I...>) {
  return (takes<Ks, std::tuple_element_t<Skip + I, Params>>() && ...);
}

template <auto Fn, ArgKind... Ks>
constexpr bool fits() {
  using Params = typename Signature<decltype(Fn)>::Params;
  constexpr std::size_t skip = wants_context<Params>() ? 1 : 0;
  if constexpr (std::tuple_size_v<Params> != skip + sizeof...(Ks)) {
    return false;
  } else {
    return params_take<Params, skip, Ks...>(std::index_sequence_for<decltype(Ks)...>{});
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept ResultOfText = requires(T r) {
  typename T::value_type;
  { r.has_value() } -> std::convertible_to<bool>;
  { r.error() } -> std::convertible_to<std::string>;
};

// A handler's return value as the page's answer.
template <typename T>
Answer to_answer(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Answer>) {
    return std::forward<T>(value);
  } else if constexpr (IsOptional<V>::value) {
    if (!value) return base::Json(nullptr);
    return to_answer(*std::forward<T>(value));
  } else if constexpr (ResultOfText<V>) {
    if (!value.has_value()) return std::unexpected(base::Json(std::forward<T>(value).error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return base::Json(nullptr);
    } else {
      return to_answer(*std::forward<T>(value));
    }
  } else {
    return base::Json(std::forward<T>(value));
  }
}

template <auto Fn, ArgKind... Ks, std::size_t... I>
Answer call([[maybe_unused]] const CommandContext& ctx, [[maybe_unused]] const Args& args, std::index_sequence<I...>) {
  using Sig = Signature<decltype(Fn)>;
  auto invoke = [&] {
    if constexpr (wants_context<typename Sig::Params>()) {
      return std::invoke(Fn, ctx, args.get<Ks>(I)...);
    } else {
      return std::invoke(Fn, args.get<Ks>(I)...);
    }
  };
  if constexpr (std::is_void_v<typename Sig::Return>) {
    invoke();
    return base::Json(nullptr);
  } else {
    return to_answer(invoke());
  }
}

template <auto Fn, ArgKind... Ks>
Answer call_handler(const CommandContext& ctx, const Args& args) {
  return call<Fn, Ks...>(ctx, args, std::index_sequence_for<decltype(Ks)...>{});
}

}  // namespace detail

// The readers of one row, in reading order.
template <ArgKind... Ks>
struct ArgList {
  std::array<std::string_view, sizeof...(Ks)> keys;
  std::vector<ArgSpec> specs() const {
    constexpr std::array<ArgKind, sizeof...(Ks)> kinds{Ks...};
    std::vector<ArgSpec> out;
    for (std::size_t i = 0; i < kinds.size(); ++i) out.push_back({keys[i], kinds[i]});
    return out;
  }
};
template <ArgKind... Ks>
constexpr ArgList<Ks...> args(Arg<Ks>... readers) {
  return {{readers.key...}};
}

template <ArgKind... Ks, auto Fn>
CommandRow row(std::string_view name, const ArgList<Ks...>& readers, Windows windows, Runs runs, Route<Fn>) {
  static_assert(detail::fits<Fn, Ks...>(),
                "the handler's parameters must take the row's arguments in order, by their kinds");
  return {name, readers.specs(), windows, runs, &detail::call_handler<Fn, Ks...>};
}

template <ArgKind... Ks>
CommandRow row(std::string_view name, const ArgList<Ks...>& readers, Windows windows, Runs runs, Unbuilt) {
  return {name, readers.specs(), windows, runs, nullptr};
}

}  // namespace orvel::rows
