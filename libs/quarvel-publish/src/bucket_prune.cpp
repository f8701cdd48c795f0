// Pruning a bucket: the versions kept are the current one and the newest others; what
// none of them refers to goes once it is older than the grace period.

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarvel/publish/publish.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

using manifest::hex_lower;

ClientError failed(std::string message) {
  return ClientError{ClientError::Kind::Failed, std::move(message)};
}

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
// its signature, or a catalog manifest/NAME.bin.
bool is_version_file(std::string_view rest) {
  if (rest == manifest::kBootPackFile || rest == kManifestPath || rest == manifest::kEnvelopeFile) {
    return true;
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
    QUARVEL_TRY(const TreeManifest current, load(top));
    const std::string& boot_rel = std::visit([](const auto& m) -> const std::string& { return m.boot_pack.url; },
                                             current);
    const auto split = split_version_path(boot_rel);
    if (!split || split->second != manifest::kBootPackFile) {
      return std::unexpected(failed(fmt::format(
          "{}: names boot pack {}, not one under {}/V/; refusing to prune a bucket publish did not "
          "write",
          store_.where().url(kManifestPath), common::quoted_form(boot_rel), kVersionsDir)));
    }
    report_.current = split->first;
    QUARVEL_TRY(auto current_refs, references(top, current));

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

    std::set<std::string> referenced = std::move(current_refs.files);
    for (const auto& v : protect) {
      const std::string rel = fmt::format("{}/{}/{}", kVersionsDir, v, kManifestPath);
      if (!versions.contains(v)) continue;  // the current version published by another tool
      QUARVEL_TRY(const TreeManifest m, load(rel));
      QUARVEL_TRY(auto refs, references(rel, m));
      referenced.merge(refs.files);
    }

    // Version manifests go first: a prune cut short leaves no version listed whose
    // files are partly gone.
    std::vector<const S3Object*> doomed;
    for (const auto& object : listing) {
      if (referenced.contains(object.rel)) continue;
      bool ours = is_shard_file(object.rel);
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
    std::ranges::stable_partition(doomed, [](const S3Object* o) {
      const auto vs = split_version_path(o->rel);
      return vs && (vs->second == kManifestPath || vs->second == manifest::kEnvelopeFile);
    });
    for (const S3Object* object : doomed) {
      if (!options_.dry_run) QUARVEL_TRY_VOID(store_.remove(object->rel));
      ++report_.removed;
      report_.bytes_freed += object->size;
      if (options_.on_remove) options_.on_remove(*object);
    }
    return report_;
  }

 private:
  struct VersionRefs {
    std::string boot_rel;
    std::set<std::string> files;
  };

  std::string at(std::string_view rel) const { return common::quoted_form(store_.location(rel)); }

  // Everything the manifest at `rel` refers to: itself, its boot pack, its catalogs and
  // their shards. Any of them that does not read is an error: without it what the
  // version needs is not known.
  std::expected<TreeManifest, ClientError> load(const std::string& rel) {
    auto bytes = store_.fetch(rel, manifest_limit(store_));
    if (!bytes) return std::unexpected(bytes.error());
    return read_manifest(*bytes, store_.location(rel));
  }

  std::expected<VersionRefs, ClientError> references(const std::string& rel, const TreeManifest& manifest) {
    VersionRefs refs;
    refs.files.insert(rel);
    if (const auto* v1 = std::get_if<manifest::Manifest>(&manifest)) {
      refs.boot_rel = v1->boot_pack.url;
      for (const auto& [key, entry] : v1->shards) refs.files.insert(entry.url);
    } else {
      const auto& v2 = std::get<manifest::ManifestV2>(manifest);
      refs.boot_rel = v2.boot_pack.url;
      if (!v2.namespaces.empty() && !v2.catalog_url_template) {
        return std::unexpected(
            failed(fmt::format("{}: no catalog_url_template; the catalogs cannot be found", at(rel))));
      }
      for (const auto& ns : v2.namespaces) {
        const std::string slug = manifest::namespace_slug(ns);
        const std::string catalog_rel = expand_template(*v2.catalog_url_template, slug, "");
        auto catalog_bytes = store_.fetch(catalog_rel, catalog_limit(store_));
        if (!catalog_bytes) return std::unexpected(catalog_bytes.error());
        auto catalog = manifest::NamespaceCatalog::read_from(*catalog_bytes, ns);
        if (!catalog) {
          return std::unexpected(failed(fmt::format("{}: {}", at(catalog_rel), catalog.error().to_string())));
        }
        refs.files.insert(catalog_rel);
        for (const auto& e : catalog->entries) {
          refs.files.insert(expand_template(v2.shard_url_template, slug, hex_lower(e.digest)));
        }
      }
    }
    refs.files.insert(refs.boot_rel);
    return refs;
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
