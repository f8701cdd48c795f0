#include "quarvel/tools/shards_v2.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "pipeline_steps.hpp"
#include "shard_store.hpp"
#include "staged.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/manifest/changed_files.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/tools/boot_pack.hpp"
#include "quarvel/tools/catalogs.hpp"
#include "quarvel/tools/closure_index.hpp"
#include "quarvel/tools/packs.hpp"
#include "quarvel/tools/run_checks.hpp"

namespace quarvel::tools {

namespace {

// The manifest.json in place, when it reads as a layout-2 manifest.
std::optional<manifest::ManifestV2> manifest_in_place(const std::filesystem::path& output_dir) {
  auto bytes = common::read_file(output_dir / quarvel::manifest::kManifestFile);
  if (!bytes) return std::nullopt;
  auto doc = manifest::parse_manifest_v2(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc || doc->version != 2) return std::nullopt;
  return std::move(*doc);
}

// The derived files of this build that the tree in place did not have, each a path and
// the file holding its bytes now (a staged one for the boot pack and the catalogs).
using ChangedPaths = std::vector<std::pair<std::string, std::filesystem::path>>;

// Writes the changed-files file of `changed` (read from their files) beside the packs,
// unless it is there already; its member for the manifest.
ToolResult<manifest::ChangedFilesRef> write_changed_files(const ChangedPaths& changed,
                                                          const std::filesystem::path& output_dir) {
  std::vector<std::vector<std::uint8_t>> held;
  std::vector<manifest::ChangedFile> files;
  held.reserve(changed.size());
  for (const auto& [rel, path] : changed) {
    auto bytes = common::read_file(path);
    if (!bytes) {
      return std::unexpected(ToolError::validation(
          fmt::format("read {} for the changed files: {}", detail::quoted(path), bytes.error().to_string())));
    }
    held.push_back(std::move(*bytes));
    files.push_back(manifest::ChangedFile{rel, held.back()});
  }
  const std::vector<std::uint8_t> bytes = manifest::encode_changed_files(files);
  const manifest::Sha256Digest digest = manifest::sha256(bytes);
  const std::string rel = manifest::changed_files_path(digest);
  const std::filesystem::path path = output_dir / rel;
  if (!detail::holds_bytes(path, bytes)) {
    if (auto published = common::publish_file(path, bytes); !published) {
      return std::unexpected(ToolError::validation(
          fmt::format("write changed files {}: {}", detail::quoted(path), published.error().to_string())));
    }
  }
  return manifest::ChangedFilesRef{rel, bytes.size(), manifest::hex_lower(digest)};
}

// Bytes of the distinct contents: each digest's size once.
std::uint64_t distinct_bytes(const detail::StoredShards& stored) {
  std::vector<std::pair<manifest::Sha256Digest, std::uint64_t>> contents;
  contents.reserve(stored.digests.size());
  for (std::size_t i = 0; i < stored.digests.size(); ++i) contents.emplace_back(stored.digests[i], stored.sizes[i]);
  std::sort(contents.begin(), contents.end());
  contents.erase(std::unique(contents.begin(), contents.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 contents.end());
  std::uint64_t total = 0;
  for (const auto& c : contents) total += c.second;
  return total;
}

}  // namespace

ToolResult<ShardReportV2> shard_bundle_v2(const DatShardOptions& options) {
  const auto& output_dir = options.output_dir;
  QUARVEL_TRY_VOID(check_inputs_outside_output(options));
  QUARVEL_TRY(auto created_dir, detail::create_output_dir(output_dir));
  QUARVEL_TRY(const InputIndex index, read_input_index(options));
  // Labels come from the input; refuse a set that would mix namespaces in the tree
  // before anything is written.
  if (auto checked = check_namespace_slugs(index.labels()); !checked) {
    return std::unexpected(index.prefer_read_error(std::move(checked).error()));
  }
  const unsigned jobs = detail::worker_count(options.jobs);
  QUARVEL_TRY(const detail::StoredShards stored,
              detail::store_shards(index, output_dir, detail::ShardNaming::Prefixed, jobs,
                                   options.progress));

  EntriesByNamespace entries;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto& record = index.records()[i];
    manifest::ShortDigest digest;
    std::memcpy(digest.data(), stored.digests[i].data(), digest.size());
    // Records of one namespace are consecutive in key order, ids ascending.
    entries[index.label_of(record)].push_back({record.file_id, digest, stored.sizes[i]});
  }

  QUARVEL_TRY(auto boot, detail::stage_index_boot_pack(index, options.spawn_landblock, output_dir,
                                                        options.progress));
  QUARVEL_TRY(auto links, detail::LinkPlan::make(entries, output_dir, jobs));
  QUARVEL_TRY(auto catalogs, detail::stage_catalogs(entries, output_dir));
  const std::optional<manifest::ManifestV2> in_place = manifest_in_place(output_dir);
  // Content-addressed like the shards: in place before the manifest names it, and
  // nothing a served tree reads is replaced.
  const BuiltClosureIndex closure = build_closure_index(index);
  QUARVEL_TRY(const auto closure_written, write_closure_index(closure, output_dir));
  std::optional<BuiltPacks> packs;
  if (options.packs) {
    QUARVEL_TRY(packs, write_packs(index, stored.digests, stored.sizes, closure, options.spawn_landblock,
                                   options.pack_target_size, output_dir, options.progress));
  }
  // With packs over a tree in place, the derived files it lacked also go into one file, so
  // that a copy of the previous tree catches up in a few requests: the closure-index files
  // and the pack index this run wrote (they are named by their content), the boot pack and
  // the catalogs whose bytes change.
  ChangedPaths changed;
  const bool note_changes = options.packs && in_place.has_value();
  if (note_changes) {
    for (const auto& rel : closure_written) changed.emplace_back(rel, output_dir / rel);
    if (packs->index_written) changed.emplace_back(packs->index_rel, output_dir / packs->index_rel);
    if (boot.pending) changed.emplace_back(boot.pack.url, boot.staged_path(output_dir));
    for (const auto& [label, path] : catalogs.staged_paths(output_dir)) {
      const std::string rel = manifest::v2_catalog_path(label);
      if (path != output_dir / rel) changed.emplace_back(rel, path);
    }
  }

  std::vector<std::string> previous = in_place ? in_place->namespaces : std::vector<std::string>{};
  std::sort(previous.begin(), previous.end());
  ShardReportV2 report;
  auto& doc = report.manifest;
  doc.version = 2;
  doc.source = index.source;
  doc.boot_pack = manifest::BootPackV2::from(boot.pack);
  doc.catalog_version = 1;
  doc.namespaces = catalogs.labels;
  doc.shard_url_template = std::string(manifest::kShardUrlTemplate);
  doc.catalog_url_template = std::string(manifest::kCatalogUrlTemplate);
  doc.closure_index = closure.ref();
  if (packs) doc.packs = packs->ref();
  if (!changed.empty()) {
    QUARVEL_TRY(doc.changed_files, write_changed_files(changed, output_dir));
  } else if (note_changes && in_place->changed_files && in_place->packs == doc.packs) {
    // Nothing changed since the tree in place: its changed files still tell a copy of
    // the tree before it what to fetch, and the manifest stays as it is.
    doc.changed_files = in_place->changed_files;
  }
  const bool unchanged = !boot.pending && catalogs.pending.empty();
  QUARVEL_TRY(auto staged_manifest,
              detail::stage_manifest(output_dir, iso_8601_now(), unchanged,
                                     [&](const std::string& generated_at) {
                                       doc.generated_at = generated_at;
                                       return manifest::to_json(doc);
                                     }));

  doc.generated_at = staged_manifest.generated_at;
  QUARVEL_TRY(auto envelope,
              detail::stage_envelope(output_dir, options.sign,
                                     {std::span(reinterpret_cast<const std::uint8_t*>(staged_manifest.text.data()),
                                                staged_manifest.text.size()),
                                      boot.staged_path(output_dir), catalogs.staged_paths(output_dir)}));

  // Everything the new manifest refers to is in place; what it replaces goes now, one
  // right after the other: the boot pack, the catalogs, the envelope, the manifest.
  // A signature-checking client reads manifest.sig, then manifest.json, and reads both
  // once more when they do not match: with the envelope renamed just before the
  // manifest, a client that saw the new manifest finds the new envelope on that second
  // read.
  QUARVEL_TRY_VOID(boot.commit(output_dir));
  QUARVEL_TRY_VOID(catalogs.commit());
  QUARVEL_TRY_VOID(envelope.commit(output_dir));
  QUARVEL_TRY_VOID(staged_manifest.commit(output_dir));

  // The links follow the catalogs now in place; those of ids and namespaces the tree no
  // longer has go.
  QUARVEL_TRY_VOID(links.apply(jobs));
  std::vector<std::string> gone;
  std::set_difference(previous.begin(), previous.end(), doc.namespaces.begin(), doc.namespaces.end(),
                      std::back_inserter(gone));
  detail::remove_namespaces(output_dir, gone, doc.namespaces);

  created_dir.keep();
  report.record_count = index.size();
  report.shard_count = stored.distinct;
  report.new_shard_count = stored.written;
  report.namespace_count = doc.namespaces.size();
  report.boot_record_count = boot.pack.covers.size();
  report.closure_index_size = closure.total_size();
  report.shards_size = distinct_bytes(stored);
  if (packs) {
    report.pack_count = packs->index.packs.size();
    report.packs_size = packs->packs_size;
    report.pack_index_size = packs->index_bytes.size();
    report.new_pack_count = packs->packs_written;
    report.repacked = packs->repacked;
  }
  for (const auto& label : doc.namespaces) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(output_dir / manifest::v2_catalog_path(label), ec);
    if (!ec) report.catalogs_size += size;
  }
  report.warnings = run_warnings(options, index, report.boot_record_count);
  return report;
}

}  // namespace quarvel::tools
