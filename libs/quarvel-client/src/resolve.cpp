/*
 * Finds where a record lives in a tree manifest, which is either v1, a flat map of shard keys, or
 * v2, a sorted namespace list plus one catalog per namespace fetched through the store and kept in
 * `catalogs_` by label. `locate` and `list` each make one attempt. When that attempt fails after a
 * catalog did not read, the manifest is loaded again once, the kept catalogs are dropped, and the
 * attempt runs again. `prefetch_catalogs` fetches several missing catalogs in one `fetch_many`
 * batch together with any extra requests, so that later locates find them kept. `resolve` is
 * `locate` followed by `fetch_record`, and `shared_manifest` makes the resolver own its manifest
 * so the manifest can be handed out.
 */
#include "quarvel/client/resolve.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::client {
namespace {

using manifest::format_shard_key;
using manifest::hex_lower;

// "namespaces" is ascending in a well-formed manifest; one that is not is searched whole.
bool lists_namespace(const manifest::ManifestV2& m, std::string_view label) {
  // Binary search can miss a label in an unsorted list, so a miss falls back to a linear scan; a
  // label is listed if either search finds it.
  return std::binary_search(m.namespaces.begin(), m.namespaces.end(), label) ||
         std::find(m.namespaces.begin(), m.namespaces.end(), label) != m.namespaces.end();
}

}  // namespace

std::expected<RecordLocation, ClientError> RecordResolver::locate_v1(
    const manifest::Manifest& m, std::string_view namespace_label, std::uint32_t file_id) {
  std::string key = format_shard_key(namespace_label, file_id);
  const auto it = m.shards.find(key);
  if (it == m.shards.end()) {
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: not in {}", key, common::quoted_form(fetcher_.location(kManifestPath)))});
  }
  const manifest::ShardEntry& entry = it->second;
  // `key` is moved only after the lookup has used it. A v1 shard entry carries the digest of the
  // whole shard.
  return RecordLocation{std::move(key), entry.url, entry.size, entry.sha256, /*full_digest=*/true};
}

std::expected<manifest::NamespaceCatalog, ClientError> RecordResolver::read_fetched_catalog(
    std::span<const std::uint8_t> bytes, std::string_view namespace_label, std::string_view rel) {
  auto catalog = read_catalog(bytes, namespace_label, fetcher_, rel);
  // This flag is the only trigger for `reload_after_mismatch`; a fetch failure alone does not set
  // it.
  if (!catalog) catalog_mismatch_ = true;
  return catalog;
}

std::expected<RecordLocation, ClientError> RecordResolver::locate_v2(
    const manifest::ManifestV2& m, std::string_view namespace_label, std::uint32_t file_id) {
  std::string key = format_shard_key(namespace_label, file_id);
  auto manifest_at = [&] { return common::quoted_form(fetcher_.location(kManifestPath)); };
  // An unlisted namespace fails here, before any catalog is fetched.
  if (!lists_namespace(m, namespace_label)) {
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: namespace {} is not listed in {}", key,
                    common::quoted_form(namespace_label), manifest_at())});
  }
  auto ref = catalog_of(fetcher_, m, namespace_label);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto kept = catalog(m, *ref, namespace_label);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // Entries are in ascending file id order; the first of equal ids is taken.
  const auto& entries = (*kept)->entries;
  // The lookup relies on the ascending order; if the order does not hold, a present id can be
  // reported NotFound.
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), file_id,
      [](const manifest::CatalogEntry& e, std::uint32_t id) { return e.file_id < id; });
  if (it == entries.end() || it->file_id != file_id) {
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: not in {}", key, common::quoted_form(fetcher_.location(ref->rel)))});
  }
  return shard_of(m, *ref, *it);
}

std::expected<const manifest::NamespaceCatalog*, ClientError> RecordResolver::catalog(
    const manifest::ManifestV2& m, const CatalogRef& ref, std::string_view namespace_label) {
  (void)m;
  // A catalog is fetched once per label and kept; a fetch or read that fails keeps nothing, so the
  // next call fetches it again.
  auto cached = catalogs_.find(namespace_label);
  if (cached == catalogs_.end()) {
    auto catalog_bytes = fetcher_.fetch(ref.rel, catalog_limit(fetcher_));
    if (!catalog_bytes) return std::unexpected(catalog_bytes.error());
    auto read = read_fetched_catalog(*catalog_bytes, namespace_label, ref.rel);
    if (!read) return std::unexpected(std::move(read.error()));
    cached = catalogs_.emplace(std::string(namespace_label), std::move(*read)).first;
  }
  return &cached->second;
}

bool RecordResolver::can_locate_now(std::string_view namespace_label) const {
  const auto* m = std::get_if<manifest::ManifestV2>(manifest_);
  // True exactly when `locate` would not need to fetch a catalog: a v1 manifest, a kept catalog,
  // or an unlisted namespace, which fails without fetching.
  return m == nullptr || catalogs_.contains(namespace_label) || !lists_namespace(*m, namespace_label);
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, ClientError> RecordResolver::list(
    std::string_view namespace_label) {
  using Files = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  auto once = [&]() -> std::expected<Files, ClientError> {
    // Resetting the flag means only a mismatch from this attempt can trigger the reload.
    catalog_mismatch_ = false;
    Files files;
    if (const auto* v1 = std::get_if<manifest::Manifest>(manifest_)) {
      for (const auto& [key, entry] : v1->shards) {
        auto parsed = manifest::parse_shard_key(key);
        // Keys that do not parse are skipped. Sorting the pairs orders them by file id, then size.
        if (parsed && parsed->first == namespace_label) files.emplace_back(parsed->second, entry.size);
      }
      std::sort(files.begin(), files.end());
      return files;
    }
    const auto& m = std::get<manifest::ManifestV2>(*manifest_);
    if (!lists_namespace(m, namespace_label)) {
      return std::unexpected(ClientError{
          ClientError::Kind::NotFound,
          fmt::format("namespace {} is not listed in {}", common::quoted_form(namespace_label),
                      common::quoted_form(fetcher_.location(kManifestPath)))});
    }
    auto ref = catalog_of(fetcher_, m, namespace_label);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto kept = catalog(m, *ref, namespace_label);
    if (!kept) return std::unexpected(std::move(kept.error()));
    for (const auto& e : (*kept)->entries) {
      // Runs of equal ids keep only the first entry, matching the entry `locate_v2` picks.
      if (files.empty() || files.back().first != e.file_id) files.emplace_back(e.file_id, e.size);
    }
    return files;
  };
  auto files = once();
  if (files) return files;
  auto reloaded = reload_after_mismatch();
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  // The list is retried only if a reload happened; otherwise the first error is returned.
  return *reloaded ? once() : files;
}

void RecordResolver::prefetch_catalogs(std::span<const std::string_view> namespace_labels,
                                       std::size_t parallel) {
  // Runs with no extra requests and a callback that does nothing.
  prefetch_catalogs(namespace_labels, parallel, {}, [](std::size_t, FetchResult) {});
}

// g++ 12 sees the vector of a std::expected passed on through a std::function as maybe
// uninitialized when it inlines the call (a false positive: it is read only when the
// expected holds it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void RecordResolver::prefetch_catalogs(std::span<const std::string_view> namespace_labels, std::size_t parallel,
                                       std::span<const FetchRequest> extra, const FetchDone& on_extra) {
  const auto* m = std::get_if<manifest::ManifestV2>(manifest_);
  // A v1 manifest has no catalogs, so only the extra requests are fetched.
  if (m == nullptr) {
    if (!extra.empty()) fetcher_.fetch_many(extra, parallel, on_extra);
    return;
  }
  std::vector<std::string> labels;
  std::vector<FetchRequest> requests;
  for (std::string_view ns : namespace_labels) {
    // Labels whose catalog is kept, whose namespace is unlisted, or that repeat are skipped. A
    // label whose `catalog_of` fails is skipped silently too, leaving the error to `locate`.
    if (catalogs_.contains(ns) ||
        !lists_namespace(*m, ns) ||
        std::find(labels.begin(), labels.end(), ns) != labels.end()) {
      continue;
    }
    auto ref = catalog_of(fetcher_, *m, ns);
    if (!ref) continue;
    labels.emplace_back(ns);
    requests.push_back(FetchRequest{std::move(ref->rel), catalog_limit(fetcher_)});
  }
  // One catalog alone costs the same fetched by locate.
  if (requests.size() < 2 && extra.empty()) return;
  const std::size_t catalogs = requests.size();
  requests.insert(requests.end(), extra.begin(), extra.end());
  // Indices below `catalogs` are catalogs. Later ones are shifted into the caller's numbering of
  // `extra`: with 3 catalogs, index 4 is extra 1. A catalog that fails to fetch or read is
  // dropped.
  fetcher_.fetch_many(requests, parallel, [&](std::size_t i, FetchResult bytes) {
    if (i >= catalogs) {
      on_extra(i - catalogs, std::move(bytes));
      return;
    }
    if (!bytes) return;
    auto catalog = read_fetched_catalog(*bytes, labels[i], requests[i].rel);
    if (catalog) catalogs_.emplace(labels[i], std::move(*catalog));
  });
  // A mismatch is seen again, and acted on, when locate fetches that catalog itself.
  catalog_mismatch_ = false;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::shared_ptr<const TreeManifest> RecordResolver::shared_manifest() {
  // On the first call the resolver copies the manifest and points `manifest_` at that copy, and
  // later calls return the same pointer. After a reload, `owned_` already holds the new manifest.
  if (!owned_) {
    owned_ = std::make_shared<const TreeManifest>(*manifest_);
    manifest_ = owned_.get();
  }
  return owned_;
}

std::expected<std::vector<std::uint8_t>, ClientError> resolve_record(
    Store& fetcher, const TreeManifest& manifest, std::string_view namespace_label,
    std::uint32_t file_id) {
  // This resolver lives only for one call, so the catalogs it fetches are not kept.
  return RecordResolver(fetcher, manifest).resolve(namespace_label, file_id);
}

std::expected<RecordLocation, ClientError> RecordResolver::locate_once(
    std::string_view namespace_label, std::uint32_t file_id) {
  catalog_mismatch_ = false;
  if (const auto* v1 = std::get_if<manifest::Manifest>(manifest_)) {
    return locate_v1(*v1, namespace_label, file_id);
  }
  return locate_v2(std::get<manifest::ManifestV2>(*manifest_), namespace_label, file_id);
}

std::expected<RecordLocation, ClientError> RecordResolver::locate(std::string_view namespace_label,
                                                                  std::uint32_t file_id) {
  auto location = locate_once(namespace_label, file_id);
  if (location) return location;
  auto reloaded = reload_after_mismatch();
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  return *reloaded ? locate_once(namespace_label, file_id) : location;
}

std::expected<bool, ClientError> RecordResolver::reload_after_mismatch() {
  // The reload happens at most once for each resolver, because `refetched_` is never cleared.
  // Without a mismatch, the caller's first result stands.
  if (!catalog_mismatch_ || refetched_) return false;
  // A republish replaces the catalogs just before manifest.json: the manifest read
  // earlier may not go with the catalog read now.
  auto again = load_manifest(fetcher_);
  if (!again) return std::unexpected(std::move(again.error()));
  refetched_ = true;
  // Holders of a pointer from an earlier `shared_manifest` call keep the old manifest. The
  // resolver uses the new one from here on.
  owned_ = std::make_shared<const TreeManifest>(std::move(*again));
  manifest_ = owned_.get();
  // Kept catalogs may belong to the old manifest, so all of them are dropped and fetched again
  // when needed.
  catalogs_.clear();
  return true;
}

std::expected<std::vector<std::uint8_t>, ClientError> RecordResolver::resolve(
    std::string_view namespace_label, std::uint32_t file_id) {
  auto location = locate(namespace_label, file_id);
  if (!location) return std::unexpected(std::move(location.error()));
  return fetch_record(fetcher_, *location);
}

}  // namespace quarvel::client
