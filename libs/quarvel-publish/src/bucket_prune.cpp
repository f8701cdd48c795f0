// Pruning a bucket: the versions kept are the current one and the newest others; what
// none of them refers to goes once it is older than the grace period.

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarvel/publish/publish.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

constexpr std::size_t kVersionDigits = 16;

bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The version V of "versions/V/REST", with REST; nullopt for any other path.
std::optional<std::pair<std::string, std::string>> split_version_path(std::string_view rel) {
  const std::string head = std::string(kVersionsDir) + "/";
  if (!rel.starts_with(head)) return std::nullopt;
  rel.remove_prefix(head.size());
  if (rel.size() <= kVersionDigits + 1 || rel[kVersionDigits] != '/') return std::nullopt;
  const std::string_view version = rel.substr(0, kVersionDigits);
  if (!is_hex(version)) return std::nullopt;
  return std::pair{std::string(version), std::string(rel.substr(kVersionDigits + 1))};
}

// Whether a path under versions/V is one publish writes: the boot pack, the manifest,
// its signature, a catalog manifest/NAME.bin, or a closure index file
// closure/index-<32 hex>.bin or closure/<32 hex>.bin.
bool is_version_file(std::string_view rest) {
  if (rest == manifest::kBootPackFile || rest == kManifestPath || rest == manifest::kEnvelopeFile) {
    return true;
  }
  const std::string closure_dir = std::string(manifest::kClosureDir) + "/";
  if (rest.starts_with(closure_dir)) {
    std::string_view name = rest.substr(closure_dir.size());
    if (name.starts_with("index-")) name.remove_prefix(6);
    return manifest::is_digest_file_name(name, 32);
  }
  const std::string dir = std::string(manifest::kCatalogDir) + "/";
  if (!rest.starts_with(dir)) return false;
  const std::string_view name = rest.substr(dir.size());
  return name.size() > 4 && name.ends_with(".bin") && name.find('/') == std::string_view::npos &&
         !unsafe_relative_path(name);
}

// shards/<64 hex>.bin (layout 1) or shards/PP/<32 hex>.bin (layout 2).
bool is_shard_file(std::string_view rel) {
  const std::string head = std::string(manifest::kShardsDir) + "/";
  if (!rel.starts_with(head)) return false;
  rel.remove_prefix(head.size());
  if (manifest::is_digest_file_name(rel, 64)) return true;
  if (rel.size() < 3 || rel[2] != '/') return false;
  const std::string_view name = rel.substr(3);
  return manifest::is_digest_file_name(name, 32) && manifest::shard_prefix_dir(name) == rel.substr(0, 2);
}

// packs/<32 hex>.qva, packs/index-<32 hex>.bin or packs/changed-<32 hex>.bin: packs, pack
// indexes and changed files, content-addressed and shared by the versions as the shards are.
bool is_pack_file(std::string_view rel) {
  const std::string head = std::string(manifest::kPackDir) + "/";
  if (!rel.starts_with(head)) return false;
  rel.remove_prefix(head.size());
  if (rel.starts_with("index-")) return manifest::is_digest_file_name(rel.substr(6), 32);
  if (rel.starts_with("changed-")) return manifest::is_digest_file_name(rel.substr(8), 32);
  return rel.size() == 32 + 4 && rel.ends_with(".qva") && is_hex(rel.substr(0, 32));
}

class BucketPruner {
 public:
  BucketPruner(S3Writer& store, const BucketPruneOptions& options) : store_(store), options_(options) {}

  std::expected<BucketPruneReport, ClientError> run() {
    if (options_.keep == 0) return std::unexpected(failed("--keep must keep at least the current version"));
    const std::int64_t now = options_.now != 0 ? options_.now : static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t grace = options_.grace.count();

    QUARVEL_TRY(const auto listing, store_.list());
    std::optional<std::int64_t> current_time;  // of manifest.json
    std::map<std::string, std::int64_t> versions;  // V -> LastModified of versions/V/manifest.json
    for (const auto& object : listing) {
      if (object.rel == kManifestPath) current_time = object.last_modified;
      if (auto split = split_version_path(object.rel); split && split->second == kManifestPath) {
        versions.emplace(split->first, object.last_modified);
      }
    }
    if (!current_time) {
      return std::unexpected(failed(fmt::format("{}: not found; prune needs the current version",
                                                store_.where().url(kManifestPath))));
    }

    // The current version: the one whose boot pack manifest.json names.
    const std::string top(kManifestPath);
    QUARVEL_TRY(const TreeManifest current, load_manifest(store_, top));
    const std::string boot_rel = boot_pack_of(current).rel;
    const auto split = split_version_path(boot_rel);
    if (!split || split->second != manifest::kBootPackFile) {
      return std::unexpected(failed(fmt::format(
          "{}: names boot pack {}, not one under {}/V/; refusing to prune a bucket publish did not "
          "write",
          store_.where().url(kManifestPath), common::quoted_form(boot_rel), kVersionsDir)));
    }
    report_.current = split->first;
    QUARVEL_TRY(const auto current_refs, list_tree_files(store_, current, top));

    // Kept: the current version, then the newest others. Protected too: versions that
    // stopped being current less than the grace period ago.
    std::vector<std::pair<std::int64_t, std::string>> others;
    for (const auto& [v, time] : versions) {
      if (v != report_.current) others.emplace_back(time, v);
    }
    std::ranges::sort(others, std::greater<>{});
    std::set<std::string> kept{report_.current};
    report_.kept.push_back(report_.current);
    for (const auto& [time, v] : others) {
      if (kept.size() >= options_.keep) break;
      kept.insert(v);
      report_.kept.push_back(v);
    }
    std::set<std::string> protect = kept;
    for (const auto& [time, v] : others) {
      std::int64_t superseded = *current_time;
      for (const auto& [other_time, other] : others) {
        if (other_time > time) superseded = std::min(superseded, other_time);
      }
      if (const auto it = versions.find(report_.current); it != versions.end() && it->second > time) {
        superseded = std::min(superseded, it->second);
      }
      if (grace > 0 && superseded > now - grace) protect.insert(v);
    }

    std::set<std::string> referenced = current_refs.files();
    for (const auto& v : protect) {
      const std::string rel = fmt::format("{}/{}/{}", kVersionsDir, v, kManifestPath);
      if (!versions.contains(v)) continue;  // the current version published by another tool
      QUARVEL_TRY(const TreeManifest m, load_manifest(store_, rel));
      QUARVEL_TRY(const auto refs, list_tree_files(store_, m, rel));
      referenced.merge(refs.files());
    }

    // Version manifests go first: a prune cut short leaves no version listed whose
    // files are partly gone.
    std::vector<const S3Object*> doomed;
    for (const auto& object : listing) {
      if (referenced.contains(object.rel)) continue;
      bool ours = is_shard_file(object.rel) || is_pack_file(object.rel);
      if (const auto vs = split_version_path(object.rel); vs && is_version_file(vs->second)) {
        ours = !protect.contains(vs->first);
      }
      if (!ours) continue;
      // A zero grace means no age at all: the server's clock (which rounds LastModified
      // up to the second) may run ahead of ours.
      if (grace > 0 && now - object.last_modified < grace) {
        ++report_.young_kept;
        continue;
      }
      doomed.push_back(&object);
    }
    const auto first_rest = std::ranges::stable_partition(doomed, [](const S3Object* o) {
                              const auto vs = split_version_path(o->rel);
                              return vs && (vs->second == kManifestPath || vs->second == manifest::kEnvelopeFile);
                            }).begin();
    QUARVEL_TRY_VOID(remove(std::span(doomed.begin(), first_rest)));
    QUARVEL_TRY_VOID(remove(std::span(first_rest, doomed.end())));
    return report_;
  }

 private:
  // Removes `objects` in parallel, reporting each as it goes; the first failure once
  // every request has finished.
  std::expected<void, ClientError> remove(std::span<const S3Object* const> objects) {
    auto removed = [&](const S3Object& object) {
      ++report_.removed;
      report_.bytes_freed += object.size;
      if (options_.on_remove) options_.on_remove(object);
    };
    if (options_.dry_run) {
      for (const S3Object* object : objects) removed(*object);
      return {};
    }
    std::vector<std::string> rels;
    rels.reserve(objects.size());
    for (const S3Object* object : objects) rels.push_back(object->rel);
    std::optional<ClientError> first_error;
    store_.remove_many(rels, options_.jobs, [&](std::size_t i, std::expected<void, ClientError> r) {
      if (r) {
        removed(*objects[i]);
      } else if (!first_error) {
        first_error = std::move(r.error());
      }
    });
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
  }

  S3Writer& store_;
  const BucketPruneOptions& options_;
  BucketPruneReport report_;
};

}  // namespace

std::expected<BucketPruneReport, ClientError> prune_bucket(S3Writer& store,
                                                           const BucketPruneOptions& options) {
  return BucketPruner(store, options).run();
}

}  // namespace quarvel::publish
