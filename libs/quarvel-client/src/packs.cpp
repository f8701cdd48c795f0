/*
 * Finds a version-2 tree manifest's pack index and changed-files list, and fetches and decodes
 * them from a Store, each capped in size. The *_of functions give a location only for a ManifestV2
 * that lists the file, setting the pack_index or changed_files flag. The pack index is either
 * fetched and decoded in one call, or requested through pack_index_request and decoded later with
 * read_pack_index; fetch_pack_index_file also keeps the raw bytes. pack_rel and pack_location
 * place a pack by its digest relative to the index.
 */
#include "quarvel/client/packs.hpp"

#include <fmt/format.h>

#include "quarvel/client/error.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/changed_files.hpp"

namespace quarvel::client {

// Any other manifest variant, or a V2 without packs, gives nullopt; the location carries the
// listed size and SHA-256 as a full digest.
std::optional<RecordLocation> pack_index_of(const TreeManifest& m) {
  const auto* v2 = std::get_if<manifest::ManifestV2>(&m);
  if (v2 == nullptr || !v2->packs) return std::nullopt;
  RecordLocation location{"", v2->packs->url, v2->packs->size, v2->packs->sha256, /*full_digest=*/true};
  location.pack_index = true;
  return location;
}

std::optional<RecordLocation> changed_files_of(const TreeManifest& m) {
  const auto* v2 = std::get_if<manifest::ManifestV2>(&m);
  if (v2 == nullptr || !v2->changed_files) return std::nullopt;
  RecordLocation location{"", v2->changed_files->url, v2->changed_files->size, v2->changed_files->sha256,
                          /*full_digest=*/true};
  location.changed_files = true;
  return location;
}

std::expected<ChangedFilesFile, ClientError> fetch_changed_files(Store& store, const RecordLocation& location) {
  const std::string at = common::quoted_form(store.location(location.rel));
  // The size listed in the manifest is checked before any fetch, so an oversized list is refused
  // without being downloaded.
  if (location.size > kMaxChangedFilesSize) {
    return std::unexpected(failed(fmt::format("changed files {} are listed with {} bytes, more than the {} allowed", at,
                                              location.size, kMaxChangedFilesSize),
                                  ClientError::Kind::TooLarge));
  }
  ChangedFilesFile out{location, {}, {}};
  QUARVEL_TRY(out.bytes, fetch_record(store, location));
  auto files = manifest::read_changed_files(out.bytes);
  if (!files) {
    return std::unexpected(
        failed(fmt::format("changed files {}: {}", at, files.error().message), ClientError::Kind::Malformed));
  }
  // emplace keeps the first entry when a path is listed twice.
  for (const auto& f : *files) out.files.emplace(f.path, f.bytes);
  return out;
}

FetchRequest pack_index_request(const RecordLocation& index) {
  // The fetch never asks for more than one byte past the index cap, whatever fetch_limit allows.
  return FetchRequest{index.rel, std::min(fetch_limit(index), kMaxPackIndexSize + 1)};
}

std::expected<manifest::PackIndex, ClientError> read_pack_index(const Store& store, const RecordLocation& index,
                                                               FetchResult fetched) {
  // The listed size is checked before the fetched result, so an oversized listing is TooLarge
  // whatever the fetch returned.
  if (index.size > kMaxPackIndexSize) {
    return std::unexpected(failed(fmt::format("pack index {} is listed with {} bytes, more than the {} allowed",
                                              common::quoted_form(store.location(index.rel)), index.size,
                                              kMaxPackIndexSize),
                                  ClientError::Kind::TooLarge));
  }
  auto bytes = check_fetched(store, index, std::move(fetched));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = manifest::PackIndex::read_from(*bytes);
  if (!decoded) {
    return std::unexpected(failed(fmt::format("pack index {}: {}", common::quoted_form(store.location(index.rel)),
                                              decoded.error().message),
                                  ClientError::Kind::Malformed));
  }
  return std::move(*decoded);
}

std::expected<manifest::PackIndex, ClientError> fetch_pack_index(Store& store, const RecordLocation& index) {
  const FetchRequest request = pack_index_request(index);
  return read_pack_index(store, index, store.fetch(request.rel, request.max_size));
}

std::string pack_rel(const RecordLocation& index, const manifest::PackRef& pack) {
  return manifest::pack_path(index.rel, pack.sha256);
}

RecordLocation pack_location(const RecordLocation& index, const manifest::PackRef& pack) {
  // Size and digest come from the PackRef, the digest written as lowercase hex.
  RecordLocation location{"", pack_rel(index, pack), pack.size, manifest::hex_lower(pack.sha256),
                          /*full_digest=*/true};
  location.pack = true;
  return location;
}

std::expected<PackIndexFile, ClientError> fetch_pack_index_file(Store& store, const RecordLocation& index) {
  const FetchRequest request = pack_index_request(index);
  auto fetched = store.fetch(request.rel, request.max_size);
  std::vector<std::uint8_t> bytes;
  // The bytes are copied before fetched is moved into read_pack_index, so they can be kept beside
  // the decoded index; after a failed fetch they stay empty.
  if (fetched) bytes = *fetched;
  auto decoded = read_pack_index(store, index, std::move(fetched));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return PackIndexFile{index, std::move(*decoded), std::move(bytes)};
}

}  // namespace quarvel::client
