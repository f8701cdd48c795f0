/*
 * Copies a tree from a source store into an S3 bucket under a version directory named from the
 * source's content, then points the bucket's top-level manifest at it. publish_tree builds one
 * Publisher and calls run. run loads and checks the source manifest, derives the version, and
 * rewrites the manifest's URLs under versions/V/. It gathers shards, packs, catalogs, closure
 * parts and changed files into members, lists the bucket once into present_, and uploads in
 * dependency order, so the top-level manifest goes last. Objects already listed with the expected
 * size are skipped, which lets a rerun resume.
 */
#include "quarvel/publish/publish.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quarvel/client/error.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/changed_files.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

// Views the string's characters as bytes without copying, so the span is only valid while that
// string lives; `published` outlives every upload that uses it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Subtracts field by field; run uses it to report only the requests made between its start and its
// end.
S3RequestCounts operator-(const S3RequestCounts& a, const S3RequestCounts& b) {
  return {a.get - b.get, a.head - b.head, a.put - b.put, a.del - b.del, a.list - b.list};
}

// Shards are read and uploaded a batch at a time, so that a large tree is never held whole.
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;
// A batch closes at this many files or when the next file would push it past kBatchBytes; a single
// file larger than kBatchBytes still forms a batch of its own.
constexpr std::size_t kBatchFiles = 4096;

// Holds references to the source, writer and options, which must outlive it; publish_tree makes
// one per call and runs it once, since the members only accumulate.
class Publisher {
 public:
  Publisher(Store& src, S3Writer& dest, const PublishOptions& options)
      : src_(src), dest_(dest), options_(options) {}

  // Every check that can fail on the source's content (signature, catalogs, closure, packs, shard
  // paths) runs before the first upload, so a bad tree leaves the bucket untouched.
  std::expected<PublishReport, ClientError> run() {
    const S3RequestCounts before = dest_.requests();
    std::vector<std::uint8_t> manifest_bytes;
    // manifest_bytes receives the source's raw bytes; the version is hashed from these, not from
    // the rewritten JSON that is uploaded.
    QUARVEL_TRY(TreeManifest manifest, load_manifest(src_, kManifestPath, &manifest_bytes));
    QUARVEL_TRY_VOID(refuse_unsigned());

    // What the source holds, checked (catalogs decode, the boot pack matches) before
    // anything is uploaded.
    const RecordLocation boot_pack = boot_pack_of(manifest);
    report_.layout = layout_of(manifest);
    std::string published;
    // A v1 manifest lists its shards directly, each with a digest of the whole file, and names no
    // catalogs, so its version depends on the manifest bytes alone.
    if (auto* v1 = std::get_if<manifest::Manifest>(&manifest)) {
      set_version(publish_version(manifest_bytes));
      for (const auto& [key, entry] : v1->shards) {
        add_shard(RecordLocation{key, entry.url, entry.size, entry.sha256, /*full_digest=*/true});
      }
      v1->boot_pack.url = vdir_ + std::string(manifest::kBootPackFile);
      published = manifest::to_json(*v1);
    } else {
      auto& v2 = std::get<manifest::ManifestV2>(manifest);
      // Must run before set_version: the version hashes the catalog bytes that plan_v2 fetches.
      QUARVEL_TRY_VOID(plan_v2(manifest));
      const std::string packs_dir = std::string(manifest::kPackDir) + "/";
      std::vector<std::vector<std::uint8_t>> catalogs;
      for (const auto& c : catalogs_) catalogs.push_back(c.bytes);
      set_version(publish_version(manifest_bytes, catalogs));
      v2.boot_pack.url = vdir_ + std::string(manifest::kBootPackFile);
      v2.catalog_url_template = vdir_ + std::string(manifest::kCatalogUrlTemplate);
      // The closure index's own URL is relative in the source, so it is prefixed like the
      // catalogs; its parts and directory are uploaded under vdir_ too.
      if (v2.closure_index) v2.closure_index->url = vdir_ + v2.closure_index->url;
      if (changed_files_) {
        // The files it holds move with the manifest's names: under the version, but for
        // the pack index beside the packs. It is named by its new content.
        std::vector<manifest::ChangedFile> moved;
        for (const auto& [path, bytes] : changed_files_->files) {
          // A path under the pack directory stays where it is, since packs are uploaded at their
          // source paths; any other path gains the version prefix, so "x.json" becomes
          // "versions/V/x.json".
          moved.push_back(manifest::ChangedFile{path.starts_with(packs_dir) ? path : vdir_ + path, bytes});
        }
        auto bytes = manifest::encode_changed_files(moved);
        // The digest is taken of the re-encoded list, so the changed-files object gets a new name
        // whenever the version prefix inside it changes.
        const auto digest = manifest::sha256(bytes);
        v2.changed_files = manifest::ChangedFilesRef{manifest::changed_files_path(digest), bytes.size(),
                                                     manifest::hex_lower(digest)};
        changed_upload_.emplace(v2.changed_files->url, std::move(bytes));
      }
      published = manifest::to_json(v2);
    }
    for (const auto& [rel, loc] : shards_) {
      // Only paths under shards/ that pass unsafe_relative_path are accepted; one bad entry fails
      // the whole publish before anything is read from the source or written to the bucket.
      if (auto why = unsafe_relative_path(rel); why || !rel.starts_with("shards/")) {
        return std::unexpected(failed(fmt::format(
            "{}: shard {} is not a path under shards/{}", loc.key, common::quoted_form(rel),
            why ? ": " + *why : "")));
      }
    }
    report_.shards = shards_.size();

    // The boot pack is read whole and checked against its record before being uploaded under the
    // version.
    QUARVEL_TRY(const auto boot, fetch_record(src_, boot_pack));
    QUARVEL_TRY(const auto listing, dest_.list());
    // The single listing answers every later "already there?" question; objects the bucket gains
    // during the run are not seen.
    for (const auto& object : listing) present_.emplace(object.rel, object.size);

    // Shards first, then the packs and their index, then the version's boot pack and
    // catalogs, then its manifest, what is to go beside the manifest, and last the
    // manifest that makes the version current.
    QUARVEL_TRY_VOID(upload_files(shards_, report_.shards_uploaded));
    // packs_ stays empty for a v1 manifest, so this uploads nothing there.
    QUARVEL_TRY_VOID(upload_files(packs_, report_.packs_uploaded));
    if (pack_index_) {
      QUARVEL_TRY_VOID(upload_if_missing(pack_index_->first, pack_index_->second, "application/octet-stream",
                                         kImmutableCacheControl));
    }
    if (changed_upload_) {
      QUARVEL_TRY_VOID(upload_if_missing(changed_upload_->first, changed_upload_->second, "application/octet-stream",
                                         kImmutableCacheControl));
    }
    QUARVEL_TRY_VOID(upload_if_missing(vdir_ + std::string(manifest::kBootPackFile), boot,
                                       "application/octet-stream", kImmutableCacheControl));
    for (const auto& catalog : catalogs_) {
      QUARVEL_TRY_VOID(upload_if_missing(vdir_ + expand_template(manifest::kCatalogUrlTemplate, catalog.slug, ""),
                                         catalog.bytes, "application/octet-stream", kImmutableCacheControl));
    }
    for (const auto& [rel, bytes] : closure_) {
      QUARVEL_TRY_VOID(upload_if_missing(vdir_ + rel, bytes, "application/octet-stream", kImmutableCacheControl));
    }
    const std::string version_manifest = vdir_ + std::string(kManifestPath);
    QUARVEL_TRY_VOID(
        upload_if_missing(version_manifest, as_bytes(published), "application/json", kImmutableCacheControl));
    // The hook sees the exact bytes to be published. Its objects go through upload rather than
    // upload_if_missing, so they replace whatever the bucket holds at those paths.
    if (options_.before_manifest) {
      QUARVEL_TRY(const auto extra, options_.before_manifest(as_bytes(published), version_));
      for (const auto& object : extra) {
        QUARVEL_TRY_VOID(upload(object.rel, object.bytes, object.content_type, object.cache_control));
      }
    }
    // Last of all, so a client reading the top-level manifest only ever finds a version whose
    // objects are already in place.
    QUARVEL_TRY_VOID(upload_manifest(as_bytes(published)));
    // Counts only this run's requests, by taking the writer's totals before and after.
    report_.requests = dest_.requests() - before;
    return report_;
  }

 private:
  std::string src_at(std::string_view rel) const { return common::quoted_form(src_.location(rel)); }

  // A signed source's manifest is rewritten here: it may only go out signed again.
  std::expected<void, ClientError> refuse_unsigned() {
    // With a before_manifest hook set, the envelope is not checked. Without one, a readable
    // envelope stops the publish, a NotFound lets it go on, and any other error is returned as it
    // is.
    if (options_.before_manifest) return {};
    auto sig = src_.fetch(manifest::kEnvelopeFile, std::uint64_t{1} << 20);
    if (sig) {
      return std::unexpected(failed(fmt::format(
          "{}: the tree is signed and its manifest is rewritten for the bucket: publish needs --sign-key",
          src_at(manifest::kEnvelopeFile))));
    }
    if (sig.error().kind == ClientError::Kind::NotFound) return {};
    return std::unexpected(sig.error());
  }

  // try_emplace keeps the first location for a path, so a shard named by several catalogs is
  // uploaded once.
  void add_shard(RecordLocation loc) {
    std::string rel = loc.rel;
    shards_.try_emplace(std::move(rel), std::move(loc));
  }

  // vdir_ always ends in '/', so every later path is built by plain concatenation.
  void set_version(std::string version) {
    version_ = std::move(version);
    report_.version = version_;
    vdir_ = fmt::format("{}/{}/", kVersionsDir, version_);
  }

  // Fetches and checks everything a v2 manifest names, filling catalogs_, shards_, closure_,
  // packs_, pack_index_ and changed_files_. Any failure returns before a version is set or
  // anything is uploaded.
  std::expected<void, ClientError> plan_v2(const TreeManifest& manifest) {
    const auto& m = std::get<manifest::ManifestV2>(manifest);
    QUARVEL_TRY(const auto refs, catalogs_of(src_, manifest));
    for (const auto& ref : refs) {
      QUARVEL_TRY(auto fetched, fetch_catalog(src_, ref));
      for (const auto& e : fetched.catalog.entries) add_shard(shard_of(m, ref, e));
      // Catalogs are kept in the order catalogs_of returns them; publish_version hashes them in
      // that order.
      catalogs_.push_back(Catalog{ref.slug, std::move(fetched.bytes)});
    }
    // The closure index goes under the version as the catalogs do, at its path in the
    // source tree; its parts are beside its directory there too.
    if (const auto location = closure_directory_of(manifest)) {
      // The closure index's path is only checked for safety; unlike packs, it may sit anywhere in
      // the tree.
      if (auto why = unsafe_relative_path(location->rel)) {
        return std::unexpected(failed(fmt::format("{}: closure index {} is not a path in the tree: {}",
                                                  src_at(kManifestPath), common::quoted_form(location->rel), *why)));
      }
      QUARVEL_TRY(auto dir, fetch_closure_directory(src_, *location));
      for (const auto& part : dir.directory.parts) {
        const RecordLocation part_location = closure_part_location(dir, part);
        QUARVEL_TRY(auto bytes, fetch_record(src_, part_location));
        closure_.emplace_back(part_location.rel, std::move(bytes));
      }
      // The directory is pushed after its parts, so its upload follows theirs in run.
      closure_.emplace_back(dir.rel, std::move(dir.bytes));
    }
    // The packs and their index are named by their content, as the shards are: they go
    // to their paths in the source tree, uploaded once for every version that names them.
    if (const auto location = pack_index_of(manifest)) {
      const std::string dir = std::string(manifest::kPackDir) + "/";
      // The pack index must sit under the pack directory, because packs are uploaded at their
      // source paths and not under vdir_.
      if (auto why = unsafe_relative_path(location->rel); why || !location->rel.starts_with(dir)) {
        return std::unexpected(failed(fmt::format("{}: pack index {} is not a path under {}{}", src_at(kManifestPath),
                                                  common::quoted_form(location->rel), dir, why ? ": " + *why : "")));
      }
      QUARVEL_TRY(auto index, fetch_pack_index_file(src_, *location));
      for (const auto& pack : index.index.packs) {
        RecordLocation at = pack_location(index.location, pack);
        std::string rel = at.rel;
        // Duplicate pack paths keep their first location, so report_.packs counts distinct paths.
        packs_.try_emplace(std::move(rel), std::move(at));
      }
      report_.packs = packs_.size();
      pack_index_.emplace(index.location.rel, std::move(index.bytes));
    }
    // The changed files beside them, named by their content too.
    if (const auto location = changed_files_of(manifest)) {
      const std::string dir = std::string(manifest::kPackDir) + "/";
      if (auto why = unsafe_relative_path(location->rel); why || !location->rel.starts_with(dir)) {
        return std::unexpected(failed(fmt::format("{}: changed files {} are not a path under {}{}",
                                                  src_at(kManifestPath), common::quoted_form(location->rel), dir,
                                                  why ? ": " + *why : "")));
      }
      QUARVEL_TRY(auto changed, fetch_changed_files(src_, *location));
      changed_files_.emplace(std::move(changed));
    }
    return {};
  }

  // Compares sizes only, so an object with the same size but different bytes counts as present.
  bool present_with_size(const std::string& rel, std::uint64_t size) const {
    const auto it = present_.find(rel);
    return it != present_.end() && it->second == size;
  }

  std::expected<void, ClientError> upload(const std::string& rel, std::span<const std::uint8_t> bytes,
                                          std::string_view content_type, std::string_view cache_control) {
    // The before_upload hook can refuse a path; its error is returned and nothing is put.
    if (options_.before_upload) QUARVEL_TRY_VOID(options_.before_upload(rel));
    QUARVEL_TRY_VOID(dest_.put_object(PutRequest{rel, bytes, std::string(content_type),
                                                 std::string(cache_control)}));
    ++report_.files_uploaded;
    report_.bytes_uploaded += bytes.size();
    return {};
  }

  // Objects under versions/V are named by the version, so one there with the right size
  // is what this run would upload (a rerun after a kill resumes).
  std::expected<void, ClientError> upload_if_missing(const std::string& rel,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::string_view content_type,
                                                     std::string_view cache_control) {
    // For example, a 1,200-byte catalog already listed at 1,200 bytes is counted as kept; listed
    // at 900 bytes, it is uploaded again.
    if (present_with_size(rel, bytes.size())) {
      ++report_.files_kept;
      return {};
    }
    return upload(rel, bytes, content_type, cache_control);
  }

  // The top-level manifest, unless the bucket serves these very bytes already.
  std::expected<void, ClientError> upload_manifest(std::span<const std::uint8_t> bytes) {
    const std::string rel(kManifestPath);
    if (present_with_size(rel, bytes.size())) {
      // The limit is one byte over the expected size, so a held object that is larger does not
      // fetch as equal; only identical bytes skip the upload.
      auto held = dest_.fetch(rel, bytes.size() + 1);
      if (held && std::ranges::equal(*held, bytes)) {
        ++report_.files_kept;
        return {};
      }
    }
    return upload(rel, bytes, "application/json", kManifestCacheControl);
  }

  // Every file of `files` (shards, packs) the bucket lacks, read and checked a batch at a
  // time, then uploaded `jobs` at once; `uploaded` counts them. A failure stops the
  // publish before anything that would name it.
  std::expected<void, ClientError> upload_files(const std::map<std::string, RecordLocation>& files,
                                                std::size_t& uploaded) {
    std::vector<const RecordLocation*> todo;
    std::uint64_t total = 0;
    for (const auto& [rel, loc] : files) {
      if (present_with_size(rel, loc.size)) {
        ++report_.files_kept;
        continue;
      }
      todo.push_back(&loc);
      total += loc.size;
    }
    if (todo.empty()) return {};
    // A jobs option of zero still runs one request at a time.
    const std::size_t jobs = std::max<std::size_t>(1, options_.jobs);
    std::uint64_t done = 0;
    if (options_.progress) options_.progress(0, total);
    for (std::size_t start = 0; start < todo.size();) {
      std::size_t end = start;
      std::uint64_t batch_bytes = 0;
      // Example with 40, 30 and 10 MiB files: 40+30 exceeds 64 MiB, so the first batch is {40} and
      // the second {30, 10}. The end == start clause lets a 100 MiB file form its own batch.
      while (end < todo.size() && end - start < kBatchFiles &&
             (end == start || batch_bytes + todo[end]->size <= kBatchBytes)) {
        batch_bytes += todo[end]->size;
        ++end;
      }
      const std::span<const RecordLocation* const> batch(todo.data() + start, end - start);
      QUARVEL_TRY_VOID(upload_batch(batch, jobs, uploaded));
      done += batch_bytes;
      // Progress advances by whole batches, from (0, total) to (total, total) after the last one.
      if (options_.progress) options_.progress(done, total);
      start = end;
    }
    return {};
  }

  // Reads the whole batch, checks each file against its record, and only then uploads it. A failed
  // read or check stops the batch before any put. When several parts fail, note keeps the error
  // with the lowest index, so the reported error does not depend on the order requests finish.
  std::expected<void, ClientError> upload_batch(std::span<const RecordLocation* const> batch,
                                                std::size_t jobs, std::size_t& uploaded) {
    std::vector<FetchRequest> fetches;
    fetches.reserve(batch.size());
    for (const auto* loc : batch) fetches.push_back(FetchRequest{loc->rel, fetch_limit(*loc)});
    std::vector<std::vector<std::uint8_t>> bytes(batch.size());
    std::optional<std::pair<std::size_t, ClientError>> first;
    auto note = [&first](std::size_t index, ClientError error) {
      if (!first || index < first->first) first.emplace(index, std::move(error));
    };
    src_.fetch_many(fetches, jobs, [&](std::size_t index, FetchResult result) {
      // Indices outside the batch are ignored rather than used to index bytes.
      if (index >= batch.size()) return;
      auto checked = check_fetched(src_, *batch[index], std::move(result));
      if (!checked) return note(index, std::move(checked).error());
      bytes[index] = std::move(*checked);
    });
    if (first) return std::unexpected(std::move(first->second));

    // The put requests hold spans into bytes, which stays alive until put_many returns.
    std::vector<PutRequest> puts;
    puts.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (options_.before_upload) {
        // A refusal stops queuing at that file; the files before it are still uploaded, and the
        // refusal is returned unless an earlier put fails.
        if (auto allowed = options_.before_upload(batch[i]->rel); !allowed) {
          note(i, std::move(allowed).error());
          break;
        }
      }
      puts.push_back(PutRequest{batch[i]->rel, bytes[i], "application/octet-stream",
                                std::string(kImmutableCacheControl)});
    }
    dest_.put_many(puts, jobs, [&](std::size_t index, std::expected<void, ClientError> result) {
      if (index >= puts.size()) return;
      if (!result) return note(index, std::move(result).error());
      ++report_.files_uploaded;
      ++uploaded;
      report_.bytes_uploaded += puts[index].bytes.size();
    });
    if (first) return std::unexpected(std::move(first->second));
    return {};
  }

  Store& src_;
  S3Writer& dest_;
  const PublishOptions& options_;
  PublishReport report_;
  std::string version_;
  // Filled by add_shard, from the v1 manifest's shard list or from the v2 catalogs.
  std::map<std::string, RecordLocation> shards_;  // by path
  std::map<std::string, RecordLocation> packs_;   // by path
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> pack_index_;  // path, bytes
  std::optional<ChangedFilesFile> changed_files_;  // the source's, checked
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> changed_upload_;  // path, bytes
  struct Catalog {
    std::string slug;
    std::vector<std::uint8_t> bytes;
  };
  // Empty until set_version runs.
  std::string vdir_;                 // "versions/V/"
  std::vector<Catalog> catalogs_;    // in namespace order
  // The closure index: its parts, then its directory, by their paths in the source tree.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> closure_;
  // Filled once, from a single listing taken just before the uploads start.
  std::map<std::string, std::uint64_t> present_;  // the bucket's listing: path -> size
};

}  // namespace

// The version is the first 16 hex characters of a SHA-256. With catalogs, the hashed text is the
// manifest bytes followed, for each catalog in order, by a newline and that catalog's 64-character
// hex digest. So reordering catalogs, or changing any of them, gives a new version.
std::string publish_version(std::span<const std::uint8_t> manifest_bytes,
                            std::span<const std::vector<std::uint8_t>> catalogs) {
  if (catalogs.empty()) return manifest::sha256_hex(manifest_bytes).substr(0, 16);
  std::vector<std::uint8_t> text(manifest_bytes.begin(), manifest_bytes.end());
  for (const auto& catalog : catalogs) {
    const std::string digest = manifest::sha256_hex(catalog);
    text.push_back('\n');
    text.insert(text.end(), digest.begin(), digest.end());
  }
  return manifest::sha256_hex(text).substr(0, 16);
}

std::expected<PublishReport, ClientError> publish_tree(Store& src, S3Writer& dest,
                                                       const PublishOptions& options) {
  // The Publisher is a temporary: all its state is discarded when run returns.
  return Publisher(src, dest, options).run();
}

}  // namespace quarvel::publish
