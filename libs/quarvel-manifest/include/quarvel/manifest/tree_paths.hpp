#pragma once
// Where everything lives in a distribution tree, relative to the directory that holds
// manifest.json. The writer, the client, verify and prune all name files through here,
// so that a tree is read back exactly as it was written:
//
//   manifest.json                    the manifest (either layout)
//   manifest.sig                     the signed envelope that pins the manifest (optional)
//   boot.qva                         the boot pack
//   manifest/SLUG.bin                layout 2: a namespace's catalog (catalog template)
//   shards/PP/DIGEST.bin             layout 2: a shard by its short digest (shard template)
//   shards/SLUG/0xNNNNNNNN.bin       layout 2: a record's convention link -> ../PP/DIGEST.bin
//   shards/SHA256.bin                layout 1: a shard by its full digest

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kBootPackFile = "boot.qva";
/// The signed envelope beside manifest.json: a publisher's key vouches for the manifest,
/// the catalogs and the boot pack by their digests, with a version and an expiry.
inline constexpr std::string_view kEnvelopeFile = "manifest.sig";
/// The directory of shards (both layouts) and of the convention links.
inline constexpr std::string_view kShardsDir = "shards";
/// The directory of the layout-2 catalogs.
inline constexpr std::string_view kCatalogDir = "manifest";

/// Expands a layout-2 URL template: {namespace_slug}, {sha256_prefix2} and {sha256}.
/// One pass over the template, so that text put in (a slug) is never expanded again.
[[nodiscard]] std::string expand_template(std::string_view url_template, std::string_view slug,
                                          std::string_view digest_text);

/// Layout 1: "shards/<64 hex>.bin", from the digest's lowercase text.
[[nodiscard]] std::string v1_shard_path(std::string_view sha256_text);

/// Layout 2, as the writer publishes them (the default templates).
[[nodiscard]] std::string v2_shard_path(const ShortDigest& digest);
[[nodiscard]] std::string v2_catalog_path(std::string_view namespace_label);

/// A shard file's name within its directory: "<digest text>.bin".
[[nodiscard]] std::string shard_file_name(std::string_view digest_text);
/// The two-digit directory of a layout-2 shard: the first two digits of its digest text.
[[nodiscard]] std::string shard_prefix_dir(std::string_view digest_text);

/// A convention link: its directory "shards/SLUG", its name "0xNNNNNNNN.bin" (eight
/// uppercase digits), its whole path, and the target text it holds, "../PP/DIGEST.bin".
[[nodiscard]] std::string link_dir(std::string_view slug);
[[nodiscard]] std::string link_name(std::uint32_t file_id);
[[nodiscard]] std::string link_path(std::string_view namespace_label, std::uint32_t file_id);
[[nodiscard]] std::string link_target(std::string_view digest_text);
[[nodiscard]] std::string link_target(const ShortDigest& digest);
/// The file id a link name gives; nullopt for any other name.
[[nodiscard]] std::optional<std::uint32_t> parse_link_name(std::string_view name);

/// Whether `name` is "<digits lowercase hex digits>.bin".
[[nodiscard]] bool is_digest_file_name(std::string_view name, std::size_t digits);

}  // namespace quarvel::manifest
