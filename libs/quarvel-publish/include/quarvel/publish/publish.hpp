#pragma once
// Publishing a distribution tree to an S3 bucket, and pruning the versions a bucket no
// longer serves.
//
// Under s3://BUCKET/PREFIX a published tree is:
//
//   shards/...                    the shards at their tree paths (content-addressed:
//                                 uploaded once, never overwritten)
//   versions/V/boot.qva           the boot pack of version V
//   versions/V/manifest/SLUG.bin  layout 2: the catalogs of version V
//   versions/V/closure/...        layout 2: the closure index of version V (its
//                                 directory and parts), when the tree has one
//   packs/...                     layout 2: the packs and their index, when the tree has
//                                 them, at their tree paths (content-addressed like the
//                                 shards: uploaded once, shared by the versions that
//                                 name them)
//   versions/V/manifest.json      the manifest of version V, as published
//   manifest.json                 the manifest of the current version: the only object
//                                 ever overwritten, and the last one written
//
// V names the content of the version: the first 16 hexadecimal digits of the SHA-256 of
// the source tree's manifest.json, followed (layout 2) by the SHA-256 of each catalog. A
// layout-2 manifest does not pin its catalogs, so two trees with equal manifests and
// different catalogs are two versions.
// The published manifest is the source's with boot_pack.url = "versions/V/boot.qva" and
// (layout 2) catalog_url_template = "versions/V/manifest/{namespace_slug}.bin" and the
// closure index's url under versions/V/, so a
// client that follows the manifest reads every version's own files. Everything is in
// place before manifest.json names it: a publish killed at any point leaves the bucket
// serving one complete version, the old one or the new.
//
// A bucket has no symbolic links: the convention links of a layout-2 tree are not
// published.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/s3.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/publish/s3_writer.hpp"

namespace quarvel::publish {

using client::ClientError;
using client::Store;

inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kManifestCacheControl = "no-cache";
inline constexpr std::string_view kVersionsDir = "versions";

/// An object to upload beside the manifest (a signature), its key relative to the prefix.
struct PublishedObject {
  std::string rel;
  std::vector<std::uint8_t> bytes;
  std::string content_type = "application/octet-stream";
  std::string cache_control;
};

struct PublishOptions {
  /// Uploads in flight at once.
  std::size_t jobs = 32;
  /// Called as shards are uploaded: bytes done so far, bytes to upload in all.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  /// Given the published manifest's bytes and the version, returns objects to upload
  /// after everything else and just before the top-level manifest.json (in the order
  /// returned). Without it, a source tree holding manifest.sig is refused: its rewritten
  /// manifest would go out unsigned.
  using BeforeManifest = std::function<std::expected<std::vector<PublishedObject>, ClientError>(
      std::span<const std::uint8_t> manifest, std::string_view version)>;
  BeforeManifest before_manifest;
  /// Called before each upload with the object's key relative to the prefix; an error
  /// stops the publish there, as a kill would. For tests.
  std::function<std::expected<void, ClientError>(std::string_view rel)> before_upload;
};

struct PublishReport {
  std::uint32_t layout = 0;
  std::string version;             // V
  std::size_t shards = 0;          // shards the tree refers to
  std::size_t shards_uploaded = 0;
  std::size_t packs = 0;           // packs the tree names
  std::size_t packs_uploaded = 0;
  std::size_t files_uploaded = 0;  // every object this run uploaded, shards included
  std::size_t files_kept = 0;      // already in the bucket
  std::uint64_t bytes_uploaded = 0;
  S3RequestCounts requests;        // sent to the bucket by this run
};

/// The version name of a source tree: 16 hexadecimal digits of the SHA-256 of its
/// manifest's bytes, each catalog's (layout 2, in namespace order) SHA-256 text after them.
[[nodiscard]] std::string publish_version(std::span<const std::uint8_t> manifest_bytes,
                                          std::span<const std::vector<std::uint8_t>> catalogs = {});

/// The before_manifest of a signed publish: an envelope (manifest.sig, "no-cache") that
/// pins the published manifest and the source's boot pack and catalogs, its version one
/// above the higher of the bucket's envelope and the source's, signed by `key`. The stores
/// and the key must outlive the publish.
[[nodiscard]] PublishOptions::BeforeManifest sign_published(Store& src, S3Writer& dest,
                                                            const PrivateKey& key,
                                                            std::chrono::seconds expires_in);

/// Publishes the tree of `src` to `dest` as described above, every byte checked against
/// its digest before it is uploaded. Errors are one line naming the file or the key; on
/// any error manifest.json is not written.
[[nodiscard]] std::expected<PublishReport, ClientError> publish_tree(Store& src, S3Writer& dest,
                                                                     const PublishOptions& options);

struct BucketPruneOptions {
  /// Versions kept, the current one included (at least 1).
  std::size_t keep = 1;
  /// Nothing younger than this is removed, and a version that stopped being current
  /// less than this ago is kept too, so that a client holding its manifest can finish.
  std::chrono::seconds grace{24 * 3600};
  bool dry_run = false;
  /// Multi-object delete requests in flight at once.
  std::size_t jobs = 8;
  /// "Now", seconds since the epoch; 0 for the clock.
  std::int64_t now = 0;
  /// Called for each object removed (or, dry, that would be).
  std::function<void(const S3Object& object)> on_remove;
};

struct BucketPruneReport {
  std::string current;                 // the version manifest.json names
  std::vector<std::string> kept;       // kept versions, the current one first
  std::size_t removed = 0;
  std::uint64_t bytes_freed = 0;
  std::size_t young_kept = 0;          // unreferenced objects younger than the grace
};

/// Removes from `store` the objects of ours (shards/..., packs/..., versions/V/...) that no kept
/// version refers to and that are older than the grace period. Objects under the prefix
/// that this system does not write, and manifest.json, are never touched. Fails before
/// removing anything when a kept version's manifest or catalogs do not read. The version
/// manifests and envelopes of the versions removed go first, all of them before any other
/// object, so a prune cut short leaves no version listed whose files are partly gone; the
/// deletes of each of the two steps run in parallel (S3Writer::remove_many), and a key that
/// fails stops the prune after its step.
[[nodiscard]] std::expected<BucketPruneReport, ClientError> prune_bucket(
    S3Writer& store, const BucketPruneOptions& options);

}  // namespace quarvel::publish
