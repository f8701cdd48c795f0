#include "quarvel/client/resolve.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest_reader.hpp"

namespace quarvel::client {
namespace {

using manifest::format_shard_key;
using manifest::hex_lower;

ClientError failed(std::string message) {
  return ClientError{ClientError::Kind::Failed, std::move(message)};
}
// Bytes that differ from what the manifest or catalog lists for them.
ClientError integrity(std::string message) {
  return ClientError{ClientError::Kind::Integrity, std::move(message)};
}
// A manifest or catalog that does not parse, or breaks a rule of its format.
ClientError malformed(std::string message) {
  return ClientError{ClientError::Kind::Malformed, std::move(message)};
}

// "namespaces" is ascending in a well-formed manifest; one that is not is searched whole.
bool lists_namespace(const manifest::ManifestV2& m, std::string_view label) {
  return std::binary_search(m.namespaces.begin(), m.namespaces.end(), label) ||
         std::find(m.namespaces.begin(), m.namespaces.end(), label) != m.namespaces.end();
}

}  // namespace

std::expected<void, ClientError> check_record(const Store& fetcher, const RecordLocation& location,
                                              std::span<const std::uint8_t> bytes) {
  if (bytes.size() != location.size) {
    return std::unexpected(integrity(fmt::format("{}: shard {} has {} bytes, {} listed", location.key,
                                              common::quoted_form(fetcher.location(location.rel)),
                                              bytes.size(), location.size)));
  }
  const manifest::Sha256Digest digest = manifest::sha256(bytes);
  const std::string got = hex_lower(
      location.full_digest ? std::span<const std::uint8_t>(digest)
                           : std::span<const std::uint8_t>(digest.data(), manifest::kShortDigestSize));
  if (got == location.digest_text) return {};
  if (location.full_digest) {
    return std::unexpected(integrity(fmt::format(
        "{}: shard {} has sha256 {}, {} listed", location.key,
        common::quoted_form(fetcher.location(location.rel)), got,
        common::quoted_form(location.digest_text))));
  }
  return std::unexpected(integrity(fmt::format("{}: shard {} has short digest {}, {} listed",
                                            location.key,
                                            common::quoted_form(fetcher.location(location.rel)),
                                            got, location.digest_text)));
}

std::uint64_t fetch_limit(const RecordLocation& location) {
  return location.size == ~std::uint64_t{0} ? location.size : location.size + 1;
}

std::expected<std::vector<std::uint8_t>, ClientError> check_fetched(const Store& fetcher,
                                                                    const RecordLocation& location,
                                                                    FetchResult fetched) {
  if (!fetched) {
    if (fetched.error().kind == ClientError::Kind::TooLarge) {
      return std::unexpected(integrity(fmt::format("{}: shard {} is larger than the {} bytes listed",
                                                location.key,
                                                common::quoted_form(fetcher.location(location.rel)),
                                                location.size)));
    }
    return std::unexpected(ClientError{
        fetched.error().kind, fmt::format("{}: shard {}", location.key, fetched.error().message)});
  }
  if (auto checked = check_record(fetcher, location, *fetched); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return fetched;
}

std::expected<std::vector<std::uint8_t>, ClientError> fetch_record(Store& fetcher,
                                                                   const RecordLocation& location) {
  return check_fetched(fetcher, location, fetcher.fetch(location.rel, fetch_limit(location)));
}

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
  return RecordLocation{std::move(key), entry.url, entry.size, entry.sha256, /*full_digest=*/true};
}

std::expected<manifest::NamespaceCatalog, ClientError> RecordResolver::read_catalog(
    std::span<const std::uint8_t> bytes, std::string_view namespace_label, std::string_view rel) {
  auto catalog_at = [&] { return common::quoted_form(fetcher_.location(rel)); };
  auto catalog = manifest::NamespaceCatalog::read_from(bytes, namespace_label);
  if (!catalog) {
    catalog_mismatch_ = true;
    return std::unexpected(malformed(fmt::format("{}: {}", catalog_at(), catalog.error().to_string())));
  }
  // The binary search of locate_v2 needs the ids in ascending order.
  const auto& entries = catalog->entries;
  const auto disorder = std::adjacent_find(
      entries.begin(), entries.end(),
      [](const manifest::CatalogEntry& a, const manifest::CatalogEntry& b) { return a.file_id > b.file_id; });
  if (disorder != entries.end()) {
    catalog_mismatch_ = true;
    return std::unexpected(malformed(fmt::format("{}: file id 0x{:08X} follows 0x{:08X}; ids are not ascending",
                                              catalog_at(), std::next(disorder)->file_id,
                                              disorder->file_id)));
  }
  return std::move(*catalog);
}

std::expected<RecordLocation, ClientError> RecordResolver::locate_v2(
    const manifest::ManifestV2& m, std::string_view namespace_label, std::uint32_t file_id) {
  std::string key = format_shard_key(namespace_label, file_id);
  auto manifest_at = [&] { return common::quoted_form(fetcher_.location(kManifestPath)); };
  if (!lists_namespace(m, namespace_label)) {
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: namespace {} is not listed in {}", key,
                    common::quoted_form(namespace_label), manifest_at())});
  }
  if (!m.catalog_url_template) {
    return std::unexpected(malformed(fmt::format("{}: no catalog_url_template", manifest_at())));
  }
  const std::string slug = manifest::namespace_slug(namespace_label);
  auto cached = catalogs_.find(namespace_label);
  if (cached == catalogs_.end()) {
    const std::string catalog_rel = expand_template(*m.catalog_url_template, slug, "");
    auto catalog_bytes = fetcher_.fetch(catalog_rel, catalog_limit(fetcher_));
    if (!catalog_bytes) return std::unexpected(catalog_bytes.error());
    auto catalog = read_catalog(*catalog_bytes, namespace_label, catalog_rel);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    cached = catalogs_.emplace(std::string(namespace_label), std::move(*catalog)).first;
  }
  // Entries are in ascending file id order; the first of equal ids is taken.
  const auto& entries = cached->second.entries;
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), file_id,
      [](const manifest::CatalogEntry& e, std::uint32_t id) { return e.file_id < id; });
  if (it == entries.end() || it->file_id != file_id) {
    const std::string catalog_rel = expand_template(*m.catalog_url_template, slug, "");
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: not in {}", key, common::quoted_form(fetcher_.location(catalog_rel)))});
  }
  std::string digest_text = hex_lower(it->digest);
  std::string shard_rel = expand_template(m.shard_url_template, slug, digest_text);
  return RecordLocation{std::move(key), std::move(shard_rel), it->size, std::move(digest_text),
                        /*full_digest=*/false};
}

void RecordResolver::prefetch_catalogs(std::span<const std::string_view> namespace_labels,
                                       std::size_t parallel) {
  const auto* m = std::get_if<manifest::ManifestV2>(manifest_);
  if (m == nullptr || !m->catalog_url_template) return;
  std::vector<std::string> labels;
  std::vector<FetchRequest> requests;
  for (std::string_view ns : namespace_labels) {
    if (catalogs_.contains(ns) ||
        !lists_namespace(*m, ns) ||
        std::find(labels.begin(), labels.end(), ns) != labels.end()) {
      continue;
    }
    labels.emplace_back(ns);
    requests.push_back(FetchRequest{
        expand_template(*m->catalog_url_template, manifest::namespace_slug(ns), ""), catalog_limit(fetcher_)});
  }
  if (requests.size() < 2) return;  // one catalog costs the same fetched by locate
  fetcher_.fetch_many(requests, parallel, [&](std::size_t i, FetchResult bytes) {
    if (!bytes) return;
    auto catalog = read_catalog(*bytes, labels[i], requests[i].rel);
    if (catalog) catalogs_.emplace(labels[i], std::move(*catalog));
  });
  // A mismatch is seen again, and acted on, when locate fetches that catalog itself.
  catalog_mismatch_ = false;
}

std::shared_ptr<const TreeManifest> RecordResolver::shared_manifest() {
  if (!owned_) {
    owned_ = std::make_shared<const TreeManifest>(*manifest_);
    manifest_ = owned_.get();
  }
  return owned_;
}

std::uint64_t manifest_limit(const Store& store) {
  return store.local_path(kManifestPath) ? kMaxLocalDocumentSize : kMaxManifestSize;
}

std::uint64_t catalog_limit(const Store& store) {
  return store.local_path(kManifestPath) ? kMaxLocalDocumentSize : kMaxCatalogSize;
}

std::expected<TreeManifest, ClientError> load_manifest(Store& fetcher) {
  auto bytes = fetcher.fetch(kManifestPath, manifest_limit(fetcher));
  if (!bytes) return std::unexpected(bytes.error());
  return read_manifest(*bytes, fetcher.location(kManifestPath));
}

std::expected<TreeManifest, ClientError> read_manifest(std::span<const std::uint8_t> bytes,
                                                       std::string_view location) {
  // The bytes as text, without a copy: a manifest may be large.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string at = common::quoted_form(location);
  auto version = manifest::read_manifest_version(text);
  if (!version) return std::unexpected(malformed(fmt::format("{}: {}", at, version.error().message)));
  if (*version == 2 && text.size() > kMaxManifestV2Size) {
    return std::unexpected(ClientError{
        ClientError::Kind::TooLarge,
        fmt::format("{}: a layout-2 manifest of {} bytes, more than the {} allowed", at, text.size(),
                    kMaxManifestV2Size)});
  }
  if (*version == 1) {
    auto m = manifest::parse_manifest(text);
    if (!m) return std::unexpected(malformed(fmt::format("{}: {}", at, m.error().message)));
    return TreeManifest(std::move(*m));
  }
  if (*version == 2) {
    auto m = manifest::parse_manifest_v2(text);
    if (!m) return std::unexpected(malformed(fmt::format("{}: {}", at, m.error().message)));
    return TreeManifest(std::move(*m));
  }
  return std::unexpected(failed(fmt::format("{}: unsupported manifest version {}", at, *version)));
}

std::expected<std::vector<std::uint8_t>, ClientError> resolve_record(
    Store& fetcher, const TreeManifest& manifest, std::string_view namespace_label,
    std::uint32_t file_id) {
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
  if (location || !catalog_mismatch_ || refetched_) return location;
  // A republish replaces the catalogs just before manifest.json: the manifest read
  // earlier may not go with the catalog read now.
  auto again = load_manifest(fetcher_);
  if (!again) return std::unexpected(again.error());
  refetched_ = true;
  owned_ = std::make_shared<const TreeManifest>(std::move(*again));
  manifest_ = owned_.get();
  catalogs_.clear();
  return locate_once(namespace_label, file_id);
}

std::expected<std::vector<std::uint8_t>, ClientError> RecordResolver::resolve(
    std::string_view namespace_label, std::uint32_t file_id) {
  auto location = locate(namespace_label, file_id);
  if (!location) return std::unexpected(std::move(location.error()));
  return fetch_record(fetcher_, *location);
}

}  // namespace quarvel::client
