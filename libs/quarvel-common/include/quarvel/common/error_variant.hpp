#pragma once
// ErrorVariant: what every error type of quarvel has in common. An error is one of a
// closed set of alternatives. They are declared in a plain struct next to the error,
// with `using Variant = std::variant<...>` over them, and the error derives from
// ErrorVariant<Error, Alternatives>, which makes them its nested names (Error::NotFound)
// and gives it:
//   - an implicit constructor from any alternative (`using ErrorVariant::ErrorVariant;`),
//   - variant(), is<T>() and get_if<T>(),
//   - operator==, when every alternative has one,
//   - operator<< and a fmt formatter, both writing the error's own to_string().
//
//   struct ParseErrorAlternatives {
//     struct Truncated { std::size_t offset; ... };
//     struct BadMagic { ... };
//     using Variant = std::variant<Truncated, BadMagic>;
//   };
//   class ParseError : public common::ErrorVariant<ParseError, ParseErrorAlternatives> {
//    public:
//     using ErrorVariant::ErrorVariant;
//     std::string to_string() const;
//   };

#include <concepts>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quarvel::common {

namespace detail {
// std::variant's operator== is declared for any alternatives and fails only when it is
// instantiated, so whether an error compares is decided on the alternatives themselves.
template <class V>
inline constexpr bool kAlternativesComparable = false;
template <class... Ts>
inline constexpr bool kAlternativesComparable<std::variant<Ts...>> =
    (std::equality_comparable<Ts> && ...);
}  // namespace detail

template <class Error, class Alternatives>
class ErrorVariant : public Alternatives {
 public:
  using Variant = typename Alternatives::Variant;
  /// Names this base from the error type (the fmt formatter below looks for it).
  using ErrorVariantBase = ErrorVariant;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_base_of_v<ErrorVariant, std::remove_cvref_t<T>>)
  ErrorVariant(T&& alternative) : v_(std::forward<T>(alternative)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Error& a, const Error& b)
    requires detail::kAlternativesComparable<Variant>
  {
    return a.variant() == b.variant();
  }
  /// Writes to_string() (test failures and diagnostics show it).
  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.to_string();
  }

 private:
  Variant v_;
};

/// An error type built on ErrorVariant.
template <class T>
concept ErrorVariantType = requires { typename T::ErrorVariantBase; } &&
                           std::derived_from<T, typename T::ErrorVariantBase>;

}  // namespace quarvel::common

/// Every ErrorVariant error formats as its to_string(), with the options of a string.
template <quarvel::common::ErrorVariantType E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
