/*
 * Tests ErrorVariant, a base that the error class derives from by passing itself and an
 * Alternatives type whose Variant lists the alternative structs. The tests cover implicit
 * construction from each alternative, is and get_if queries, equality, and output through ostream
 * and fmt, which both use the derived to_string. ToyError's alternatives all have operator==, so
 * ToyError compares. OpaqueError's alternative has none, which shows that equality drops out while
 * printing still works. The static_asserts fix these properties at compile time.
 */
#include "quarvel/common/error_variant.hpp"

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/common/text.hpp"

namespace quarvel::common {
namespace {

// The derived error reaches these structs as ToyError::Truncated and so on, as the tests use them.
struct ToyErrorAlternatives {
  struct Truncated {
    std::uint64_t offset;
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  struct BadName {
    std::string name;
    friend bool operator==(const BadName&, const BadName&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  using Variant = std::variant<Truncated, BadName, Empty>;
};

class ToyError : public ErrorVariant<ToyError, ToyErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;
  // Checks each alternative in turn, so the final return covers Empty. {:#x} prints lowercase hex
  // with a 0x prefix, so 26 prints as "0x1a".
  std::string to_string() const {
    if (const auto* t = get_if<Truncated>()) return fmt::format("truncated at {:#x}", t->offset);
    if (const auto* b = get_if<BadName>()) return "bad name " + quoted_form(b->name);
    return "empty";
  }
};

// Alternatives without operator==: the error has none either, the rest is the same.
struct OpaqueErrorAlternatives {
  struct Code {
    int value;
  };
  using Variant = std::variant<Code>;
};

class OpaqueError : public ErrorVariant<OpaqueError, OpaqueErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;
  // Code is the only alternative, so get_if<Code> is dereferenced without a check.
  std::string to_string() const { return fmt::format("code {}", get_if<Code>()->value); }
};

// True when a == b compiles for T; it is used to tell ToyError from OpaqueError.
template <class T>
concept Comparable = requires(const T& a, const T& b) { a == b; };

// The error converts implicitly from its alternatives but not from other types. It has no default
// constructor, so every error holds an alternative chosen by the caller.
static_assert(std::is_convertible_v<ToyError::Truncated, ToyError>);
static_assert(std::is_convertible_v<ToyError::Empty, ToyError>);
static_assert(!std::is_convertible_v<std::string, ToyError>);
static_assert(!std::is_default_constructible_v<ToyError>);
static_assert(Comparable<ToyError>);
static_assert(!Comparable<OpaqueError>);
static_assert(ErrorVariantType<ToyError> && ErrorVariantType<OpaqueError>);
// The concept accepts the derived errors only, not the Alternatives struct or a plain string.
static_assert(!ErrorVariantType<ToyErrorAlternatives> && !ErrorVariantType<std::string>);

struct Kind {
  bool truncated;
  bool bad_name;
  bool empty;
};

// Gathers all three is<> answers so each check can show that exactly one is true.
Kind kind_of(const ToyError& e) {
  return {e.is<ToyError::Truncated>(), e.is<ToyError::BadName>(), e.is<ToyError::Empty>()};
}

TEST(ErrorVariant, HoldsTheAlternativeItWasMadeFrom) {
  const ToyError truncated = ToyError::Truncated{26};
  const ToyError bad_name = ToyError::BadName{"eor/portal"};
  const ToyError empty = ToyError::Empty{};

  EXPECT_TRUE(kind_of(truncated).truncated);
  EXPECT_FALSE(kind_of(truncated).bad_name || kind_of(truncated).empty);
  EXPECT_TRUE(kind_of(bad_name).bad_name);
  EXPECT_FALSE(kind_of(bad_name).truncated || kind_of(bad_name).empty);
  EXPECT_TRUE(kind_of(empty).empty);
  EXPECT_FALSE(kind_of(empty).truncated || kind_of(empty).bad_name);

  ASSERT_NE(truncated.get_if<ToyError::Truncated>(), nullptr);
  EXPECT_EQ(truncated.get_if<ToyError::Truncated>()->offset, 26u);
  EXPECT_EQ(truncated.get_if<ToyError::BadName>(), nullptr);
  ASSERT_NE(bad_name.get_if<ToyError::BadName>(), nullptr);
  EXPECT_EQ(bad_name.get_if<ToyError::BadName>()->name, "eor/portal");
  EXPECT_EQ(empty.get_if<ToyError::Truncated>(), nullptr);
  // The index follows the Variant alias order, where BadName is second.
  EXPECT_EQ(bad_name.variant().index(), 1u);

  // Copies and moves keep the alternative and its value.
  ToyError copy = bad_name;
  // A copy moved into a new error must still equal the original, and assigning another error
  // replaces the alternative.
  ToyError moved = std::move(copy);
  EXPECT_EQ(moved, bad_name);
  moved = truncated;
  EXPECT_EQ(moved, truncated);
}

TEST(ErrorVariant, ComparesAlternativeAndValue) {
  struct Case {
    ToyError a;
    ToyError b;
    bool equal;
  };
  // Truncated{0} and BadName{""} against Empty show that different alternatives are never equal,
  // however empty their values are.
  const Case cases[] = {
      {ToyError::Truncated{1}, ToyError::Truncated{1}, true},
      {ToyError::Truncated{1}, ToyError::Truncated{2}, false},
      {ToyError::BadName{"a"}, ToyError::BadName{"a"}, true},
      {ToyError::BadName{"a"}, ToyError::BadName{"b"}, false},
      {ToyError::Empty{}, ToyError::Empty{}, true},
      {ToyError::Truncated{0}, ToyError::Empty{}, false},
      {ToyError::BadName{""}, ToyError::Empty{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string() + " vs " + c.b.to_string());
    EXPECT_EQ(c.a == c.b, c.equal);
    // Both orders are checked, so equality must be symmetric and != must be its negation.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  // An alternative on one side converts.
  EXPECT_TRUE(ToyError(ToyError::Truncated{7}) == ToyError::Truncated{7});
  EXPECT_TRUE(ToyError::BadName{"x"} != ToyError(ToyError::BadName{"y"}));
}

TEST(ErrorVariant, StreamAndFmtWriteTheTextForm) {
  struct Case {
    ToyError error;
    std::string text;
  };
  const Case cases[] = {
      {ToyError::Truncated{0}, "truncated at 0x0"},
      {ToyError::Truncated{0x1A}, "truncated at 0x1a"},
      {ToyError::BadName{"a\"b"}, "bad name \"a\\\"b\""},
      {ToyError::Empty{}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(fmt::format("[{}]", c.error), "[" + c.text + "]");
    // String options apply to the text form.
    EXPECT_EQ(fmt::format("{:>20}", c.error), std::string(20 - c.text.size(), ' ') + c.text);
  }

  // Without ==, OpaqueError still streams, formats and answers is<>.
  const OpaqueError opaque = OpaqueError::Code{5};
  std::ostringstream os;
  os << opaque;
  EXPECT_EQ(os.str(), "code 5");
  EXPECT_EQ(fmt::format("{}", opaque), "code 5");
  EXPECT_TRUE(opaque.is<OpaqueError::Code>());
}

}  // namespace
}  // namespace quarvel::common
