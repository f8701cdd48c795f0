#pragma once
// The three kinds of check a scenario makes, each ending the scenario at its first
// failure with a one-line message:
//
//   SCENARIO_REQUIRE(cond, "fmt", args...)       the message alone
//   SCENARIO_REQUIRE_EQ(left, right [, "fmt", args...])
//                                                the message (if any), then both values:
//                                                "msg: left: 6, right: 7"
//   SCENARIO_TRY(decl, expr [, "fmt", args...])  unwraps a std::expected into `decl`; an
//                                                error shows "msg: <error>", or without a
//                                                message "unexpected error: <error>"
//
// The macros record a GoogleTest fatal failure and `return;`, so they are used in
// functions returning void. Message arguments are only evaluated when the check fails,
// so they may touch the error of a failed result.

#include <concepts>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarvel/common/try.hpp"
#include "quarvel/dat/namespace.hpp"

namespace quarvel::sharding {

/// Records a fatal failure of the running test whose text is exactly `message`
/// (GoogleTest's FAIL() would put "Failed" in front of it).
void record_failure(const std::string& message,
                    std::source_location where = std::source_location::current());

/// How an unexpected error is shown: its diagnostic rendering where the type has one
/// (variant name and fields, e.g. NotFound(26)), otherwise its text form.
template <class E>
std::string error_form(const E& error) {
  if constexpr (requires { error.debug_string(); }) {
    return error.debug_string();
  } else {
    return std::string(error.to_string());
  }
}

/// "message: <error>", or "unexpected error: <error>" when there is no message.
template <class E>
std::string error_failure(std::string_view message, const E& error) {
  return fmt::format("{}: {}", message.empty() ? std::string_view("unexpected error") : message,
                     error_form(error));
}

// Text forms of the values an equality check compares.
std::string render(std::string_view text);  // quoted form
inline std::string render(const std::string& text) { return render(std::string_view(text)); }
inline std::string render(const char* text) { return render(std::string_view(text)); }
std::string render(const dat::NamespacedKey& key);  // as a shard key: eor/cell:0x0000FFFF
template <std::integral T>
std::string render(T value) {
  return fmt::format("{}", value);
}
template <class T>
std::string render(const std::set<T>& values) {
  std::string out = "{";
  for (const auto& value : values) {
    if (out.size() > 1) out += ", ";
    out += render(value);
  }
  return out + "}";
}

/// Integers compare by value whatever their types; everything else with ==.
template <class L, class R>
bool values_equal(const L& left, const R& right) {
  if constexpr (std::integral<L> && std::integral<R>) {
    return std::cmp_equal(left, right);
  } else {
    return left == right;
  }
}

template <class L, class R>
std::string equality_failure(std::string_view message, const L& left, const R& right) {
  const std::string values = fmt::format("left: {}, right: {}", render(left), render(right));
  return message.empty() ? values : fmt::format("{}: {}", message, values);
}

}  // namespace quarvel::sharding

#define SCENARIO_REQUIRE(condition, ...)                                 \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::quarvel::sharding::record_failure(fmt::format(__VA_ARGS__));    \
      return;                                                            \
    }                                                                    \
  } while (false)

#define SCENARIO_REQUIRE_EQ(left, right, ...)                                             \
  do {                                                                                    \
    const auto& scenario_left_ = (left);                                                  \
    const auto& scenario_right_ = (right);                                                \
    if (!::quarvel::sharding::values_equal(scenario_left_, scenario_right_)) {            \
      ::quarvel::sharding::record_failure(::quarvel::sharding::equality_failure(          \
          std::string(__VA_OPT__(fmt::format(__VA_ARGS__))), scenario_left_, scenario_right_)); \
      return;                                                                             \
    }                                                                                     \
  } while (false)

#define SCENARIO_TRY_IMPL(tmp, decl, expr, ...)                                    \
  auto tmp = (expr);                                                              \
  if (!tmp) {                                                                     \
    ::quarvel::sharding::record_failure(::quarvel::sharding::error_failure(       \
        std::string(__VA_OPT__(fmt::format(__VA_ARGS__))), tmp.error()));         \
    return;                                                                       \
  }                                                                               \
  decl = std::move(*tmp)

#define SCENARIO_TRY(decl, expr, ...) \
  SCENARIO_TRY_IMPL(QUARVEL_CONCAT(scenario_try_, __LINE__), decl, expr __VA_OPT__(, ) __VA_ARGS__)
