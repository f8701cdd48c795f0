#pragma once
// The changed files of a tree built over a previous one: the derived files (catalogs, boot
// pack, closure index, pack index) this version has and the previous one did not, in one
// file, so that a copy brought up to date fetches them in one request instead of one each.
// It is named by the manifest's optional "changed_files" member (url, size, SHA-256) and
// lies at packs/changed-<32 hex>.bin, named by its short digest.
//
// All integers little-endian; ULEB128 as in the catalogs:
//   0   4   magic "QVCF"
//   4   1   version (1)
//   5   3   reserved, 0
//   8   ..  ULEB128 file count, then per file:
//             ULEB128 path length (1 to 255), the path (a relative tree path: components
//               of printable bytes, none empty, "." or "..", no backslash),
//             ULEB128 size, 32 bytes SHA-256 of the file's bytes
//           the files' bytes, in the same order, one after another
//   end-4 4 trailing magic "FCVQ"
// Paths are unique. The decoder checks everything above, each file against its digest
// included, and never reserves from a count read from the data.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {

inline constexpr std::array<std::uint8_t, 4> kChangedFilesMagic = {'Q', 'V', 'C', 'F'};
inline constexpr std::array<std::uint8_t, 4> kChangedFilesTrailingMagic = {'F', 'C', 'V', 'Q'};
inline constexpr std::uint8_t kChangedFilesVersion = 1;
inline constexpr std::size_t kMaxChangedFilePath = 255;

struct ChangedFilesError {
  std::string message;
  const std::string& to_string() const { return message; }
};

/// One file: its path in the tree and its bytes (borrowed from the decoded buffer, or
/// owned by the caller when encoding).
struct ChangedFile {
  std::string path;
  std::span<const std::uint8_t> bytes;
};

/// The file holding `files`. REQUIRES: paths valid (changed_file_path_ok) and unique.
[[nodiscard]] std::vector<std::uint8_t> encode_changed_files(std::span<const ChangedFile> files);

/// The files `bytes` holds, each checked against its digest; their bytes borrow `bytes`.
[[nodiscard]] std::expected<std::vector<ChangedFile>, ChangedFilesError> read_changed_files(
    std::span<const std::uint8_t> bytes);

/// Whether `path` may name a file in a changed-files file (see the top of this file).
[[nodiscard]] bool changed_file_path_ok(std::string_view path);

/// "packs/changed-<32 hex>.bin" for a file of digest `digest`.
[[nodiscard]] std::string changed_files_path(const Sha256Digest& digest);

}  // namespace quarvel::manifest
