#pragma once
// Reading a tree's packs (quarvel/manifest/pack_index.hpp): the index the manifest names,
// checked against its size and SHA-256 (the manifest is pinned by a signed tree's
// envelope, so the index is too), and where each pack lies beside it. A record read from
// a pack is still checked against its catalog's digest, as one read from its shard.

#include <cstdint>
#include <map>
#include <span>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/manifest/pack_index.hpp"

namespace quarvel::client {

/// The most bytes of a pack index a client accepts (about 12 bytes a record: several
/// million records).
inline constexpr std::uint64_t kMaxPackIndexSize = std::uint64_t{64} << 20;

/// The pack index as the manifest names it; nullopt when it names none (layout 1, or a
/// tree written without packs).
[[nodiscard]] std::optional<RecordLocation> pack_index_of(const TreeManifest& m);

/// The index as a request of a caller's batch (a listed size past the limit asks for
/// the limit, and is refused when read).
[[nodiscard]] FetchRequest pack_index_request(const RecordLocation& index);

/// The index fetched by that request, checked (size, SHA-256) and decoded. Errors name
/// the file: Integrity for bytes that do not match, Malformed for an index that does not
/// decode.
[[nodiscard]] std::expected<manifest::PackIndex, ClientError> read_pack_index(const Store& store,
                                                                            const RecordLocation& index,
                                                                            FetchResult fetched);

/// Fetches and reads the index.
[[nodiscard]] std::expected<manifest::PackIndex, ClientError> fetch_pack_index(Store& store,
                                                                             const RecordLocation& index);

/// The path of pack `pack` of the index at `index`: beside it.
[[nodiscard]] std::string pack_rel(const RecordLocation& index, const manifest::PackRef& pack);

/// Pack `pack` of the index at `index` as a listed file: its path, size and SHA-256, named
/// "pack PATH" in messages; fetch_record and check_fetched check it as any other.
[[nodiscard]] RecordLocation pack_location(const RecordLocation& index, const manifest::PackRef& pack);

/// The most bytes of a changed-files file (quarvel/manifest/changed_files.hpp) a reader
/// takes: the derived files of an update, not the records.
inline constexpr std::uint64_t kMaxChangedFilesSize = std::uint64_t{256} << 20;

/// The changed-files file as the manifest names it; nullopt when it names none.
[[nodiscard]] std::optional<RecordLocation> changed_files_of(const TreeManifest& m);

/// The changed files with the bytes they were read from, for a host that copies them.
struct ChangedFilesFile {
  RecordLocation location;
  std::vector<std::uint8_t> bytes;  // as fetched and checked
  std::map<std::string, std::span<const std::uint8_t>> files;  // by tree path, into `bytes`
};

/// Fetches the file, checks its size and SHA-256 and decodes it. Errors name the file:
/// TooLarge past kMaxChangedFilesSize, Integrity for bytes that do not match, Malformed
/// for a file that does not decode.
[[nodiscard]] std::expected<ChangedFilesFile, ClientError> fetch_changed_files(Store& store,
                                                                             const RecordLocation& location);

/// The index with the bytes it was read from, for a host that copies it (mirror,
/// publish).
struct PackIndexFile {
  RecordLocation location;  // as the manifest names it
  manifest::PackIndex index;
  std::vector<std::uint8_t> bytes;  // as fetched and checked
};

/// Fetches and reads the index as fetch_pack_index does, keeping its bytes.
[[nodiscard]] std::expected<PackIndexFile, ClientError> fetch_pack_index_file(Store& store,
                                                                            const RecordLocation& index);

}  // namespace quarvel::client
