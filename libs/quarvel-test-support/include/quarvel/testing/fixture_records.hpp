#pragma once
// The fixture bundle's seven records, the one table that the pipeline tests and the
// sharding program both build their bundles from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvel::testing {

struct FixtureRecord {
  std::string_view namespace_label;
  std::uint32_t file_id;
  std::string_view contents;  // ASCII, no terminator
};

/// The seven records, in the order they are added: 7 records, 2 namespaces, 6 distinct
/// contents (the two models are byte-for-byte equal).
inline constexpr std::array<FixtureRecord, 7> kFixtureRecords = {{
    {"eor/portal", 0x0E000002, "chargen-stub"},          // character-generation table
    {"eor/portal", 0x01000827, "model-a-bytes-XXXXXX"},  // an arbitrary model
    {"eor/portal", 0x01000828, "model-a-bytes-XXXXXX"},  // same bytes as 0x01000827
    {"eor/cell", 0xA9B4FFFF, "cell-a9b4-terrain"},       // spawn landblock terrain
    {"eor/cell", 0xA9B4FFFE, "cell-a9b4-info"},          // spawn landblock info
    {"eor/cell", 0xA8B3FFFF, "cell-a8b3-terrain"},       // adjacent landblock terrain
    {"eor/cell", 0x0000FFFF, "cell-far"},                // far-away landblock terrain
}};
inline constexpr std::size_t kFixtureDistinctContents = 6;
inline constexpr std::uint32_t kFixtureSpawnLandblock = 0xA9B4;

}  // namespace quarvel::testing
