#pragma once
// Reading a layout-v1 manifest.json back, strictly, with the rules of the v2 reader
// (see v2.hpp):
//   - members in any order; members with unknown keys are skipped, at every level;
//   - every member is required: "version", "generated_at", "source" (its three
//     iteration numbers), "boot_pack" ("url", "size", "sha256", "covers") and "shards",
//     each of whose members is a shard key mapped to {"sha256", "size", "url"};
//   - a member given twice fails with "duplicate field `<key>`", and so does a shard key
//     that occurs twice in "shards" (a second listing of one record could otherwise
//     silently replace the first);
//   - numbers must be integers that fit their types (u32, u64 for sizes), texts strings;
//   - values are not judged: shard keys, digests and urls are returned as written, and
//     "version" may be anything.
// Every reading error ends in " at line L column C".

#include <cstdint>
#include <expected>
#include <string_view>

#include "quarvel/manifest/json_read_error.hpp"
#include "quarvel/manifest/manifest.hpp"

namespace quarvel::manifest {

/// Reads a layout-v1 document with the rules above.
[[nodiscard]] std::expected<Manifest, JsonReadError> parse_manifest(std::string_view text);

/// The "version" member of a manifest document of either layout, which tells a reader
/// which of the two documents to read it as. The rest of the text is only checked to be
/// well-formed JSON. A missing or repeated "version", or one that is not a u32, fails.
[[nodiscard]] std::expected<std::uint32_t, JsonReadError> read_manifest_version(
    std::string_view text);

}  // namespace quarvel::manifest
