/*
 * Checks ResourceNamespace validation and ordering, and how DatError renders as text. create and
 * from_bytes must reject bad labels with specific InvalidNamespace messages, in a fixed order of
 * checks. Namespaces compare byte by byte. Every DatError variant must give the same text through
 * to_string, fmt and operator<<.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quarvel/dat/error.hpp"
#include "quarvel/dat/namespace.hpp"

namespace quarvel::dat {
namespace {

ResourceNamespace::Bytes stored(std::string_view prefix) {
  // Copies prefix to the front of a zero-filled Bytes array, the stored form from_bytes reads.
  ResourceNamespace::Bytes b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  return b;
}

TEST(ResourceNamespace, CreateRejectsInOrder) {
  struct Case {
    std::string label;
    std::string message;
  };
  const std::string long33(33, 'a');
  // Each label breaks exactly one rule, so the message shows which check caught it. The UTF-8
  // index 4 is the offset of the 0xFF byte after "eor/".
  const Case cases[] = {
      {"", "Invalid namespace: namespace label cannot be empty"},
      {long33, "Invalid namespace: namespace label '" + long33 + "' exceeds 32 bytes"},
      {std::string("a\0b", 3), "Invalid namespace: namespace label 'a" + std::string(1, '\0') + "b' contains a NUL byte"},
      {"eor/\xFF", "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto ns = ResourceNamespace::create(c.label);
    ASSERT_FALSE(ns);
    EXPECT_TRUE(ns.error().is<DatError::InvalidNamespace>());
    EXPECT_EQ(ns.error().to_string(), c.message);
  }
}

TEST(ResourceNamespace, ThirtyTwoByteLabelFillsTheArray) {
  // 32 bytes is the limit. It leaves no zero byte in the array, yet from_bytes still accepts it
  // and gives back an equal namespace.
  const std::string label(32, 'z');
  auto ns = ResourceNamespace::create(label);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), label);
  EXPECT_EQ(std::count(ns->bytes().begin(), ns->bytes().end(), 0), 0);
  auto back = ResourceNamespace::from_bytes(ns->bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *ns);
}

TEST(ResourceNamespace, FromBytesChecksPaddingBeforeEmptiness) {
  struct Case {
    ResourceNamespace::Bytes bytes;
    std::string message;
  };
  auto zero_then_x = stored("");
  // The first byte is 0, an empty label, with a nonzero byte after it; the padding message wins,
  // so padding is checked before emptiness.
  zero_then_x[5] = 'x';
  auto embedded = stored("ab");
  // "ab", a zero, then 'c': data after the first zero is refused.
  embedded[3] = 'c';
  const Case cases[] = {
      {stored(""), "namespace label cannot be empty"},
      {zero_then_x, "namespace bytes must be zero-padded without embedded trailing data"},
      {embedded, "namespace bytes must be zero-padded without embedded trailing data"},
      {stored("\xFF"), "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto ns = ResourceNamespace::from_bytes(c.bytes);
    ASSERT_FALSE(ns);
    EXPECT_EQ(ns.error().to_string(), "Invalid namespace: " + c.message);
  }
  auto ok = ResourceNamespace::from_bytes(stored("eor/cell"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_str(), "eor/cell");
}

TEST(ResourceNamespace, OrdersByBytesWithPrefixFirst) {
  auto eor = *ResourceNamespace::create("eor");
  auto cell = *ResourceNamespace::create("eor/cell");
  auto portal = *ResourceNamespace::create("eor/portal");
  EXPECT_LT(cell, portal);
  // A namespace sorts before any longer one it is a prefix of.
  EXPECT_LT(eor, cell);
  // 'Z' is 0x5A and the two-byte UTF-8 sequence starts with 0xC3, so byte order puts 'Z' first.
  EXPECT_LT(*ResourceNamespace::create("Z"), *ResourceNamespace::create("\xC3\xA9"));
  EXPECT_NE(std::hash<ResourceNamespace>{}(cell), std::hash<ResourceNamespace>{}(portal));
}

TEST(DatError, RendersEveryVariant) {
  struct Case {
    DatError error;
    std::string text;
  };
  // Ids print as eight uppercase hex digits, and errno-based IoErrors add the system text and the
  // code. A PathError adds the path before its source's text.
  const Case cases[] = {
      {common::IoError::from_errno(2), "IO error: No such file or directory (os error 2)"},
      {common::IoError::unexpected_eof(), "IO error: failed to fill whole buffer"},
      {common::BinError::eof().in_field("magic", "QvaHeader"),
       "Binary read error: failed to fill whole buffer; While parsing field 'magic' in QvaHeader"},
      {DatError::NotFound{0x1A}, "File ID 0000001A not found in provider"},
      {DatError::DuplicateId{0xABCD}, "Duplicate File ID 0000ABCD detected"},
      {DatError::DuplicateNamespacedId{"eor/portal", 0x12},
       "Duplicate namespaced file eor/portal:00000012 detected"},
      {DatError::InvalidMagic{"QVA"}, "Invalid magic for format: QVA"},
      {DatError::UnsupportedVersion{1}, "Unsupported version: 1"},
      {DatError::InvalidNamespace{"x"}, "Invalid namespace: x"},
      {DatError::Corruption{"QVA index size overflow"},
       "Corruption detected: QVA index size overflow"},
      {DatError::DecompressionFailed{0x0E000002}, "Failed to recover compressed file 0E000002"},
      {DatError::PathError{"/nope/a.dat", common::IoError::from_errno(2)},
       "Failed to open file at /nope/a.dat: No such file or directory (os error 2)"},
      {DatError::Other{"missing"}, "Other error: missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
  }
  // debug_string prints the id in decimal: 26 is 0x1A.
  EXPECT_EQ(DatError(DatError::NotFound{26}).debug_string(), "NotFound(26)");
}

}  // namespace
}  // namespace quarvel::dat
