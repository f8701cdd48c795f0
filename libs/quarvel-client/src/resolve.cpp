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

// The bytes as text, without a copy: a manifest may be large.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Fetches a shard of `expected_size` bytes; one byte more is enough to know it is wrong.
std::expected<std::vector<std::uint8_t>, ClientError> fetch_shard(Store& fetcher,
                                                                  std::string_view key,
                                                                  std::string_view rel,
                                                                  std::uint64_t expected_size) {
  const std::uint64_t limit = expected_size == ~std::uint64_t{0} ? expected_size : expected_size + 1;
  auto bytes = fetcher.fetch(rel, limit);
  if (!bytes) {
    if (bytes.error().kind == ClientError::Kind::TooLarge) {
      return std::unexpected(failed(fmt::format("{}: shard {} is larger than the {} bytes listed",
                                                key, common::quoted_form(fetcher.location(rel)),
                                                expected_size)));
    }
    return std::unexpected(ClientError{bytes.error().kind,
                                       fmt::format("{}: shard {}", key, bytes.error().message)});
  }
  if (bytes->size() != expected_size) {
    return std::unexpected(failed(fmt::format("{}: shard {} has {} bytes, {} listed", key,
                                              common::quoted_form(fetcher.location(rel)),
                                              bytes->size(), expected_size)));
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ClientError> RecordResolver::resolve_v1(
    const manifest::Manifest& m, std::string_view namespace_label, std::uint32_t file_id) {
  Store& fetcher = fetcher_;
  const std::string key = format_shard_key(namespace_label, file_id);
  const auto it = m.shards.find(key);
  if (it == m.shards.end()) {
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: not in {}", key, common::quoted_form(fetcher.location(kManifestPath)))});
  }
  const manifest::ShardEntry& entry = it->second;
  auto bytes = fetch_shard(fetcher, key, entry.url, entry.size);
  if (!bytes) return bytes;
  const std::string digest = manifest::sha256_hex(*bytes);
  if (digest != entry.sha256) {
    return std::unexpected(failed(fmt::format(
        "{}: shard {} has sha256 {}, {} listed", key, common::quoted_form(fetcher.location(entry.url)),
        digest, common::quoted_form(entry.sha256))));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ClientError> RecordResolver::resolve_v2(
    const manifest::ManifestV2& m, std::string_view namespace_label, std::uint32_t file_id) {
  Store& fetcher = fetcher_;
  const std::string key = format_shard_key(namespace_label, file_id);
  auto manifest_at = [&] { return common::quoted_form(fetcher.location(kManifestPath)); };
  if (std::find(m.namespaces.begin(), m.namespaces.end(), namespace_label) == m.namespaces.end()) {
    return std::unexpected(ClientError{
        ClientError::Kind::NotFound,
        fmt::format("{}: namespace {} is not listed in {}", key,
                    common::quoted_form(namespace_label), manifest_at())});
  }
  if (!m.catalog_url_template) {
    return std::unexpected(failed(fmt::format("{}: no catalog_url_template", manifest_at())));
  }
  const std::string slug = manifest::namespace_slug(namespace_label);
  const std::string catalog_rel = expand_template(*m.catalog_url_template, slug, "");
  auto catalog_at = [&] { return common::quoted_form(fetcher.location(catalog_rel)); };
  auto cached = catalogs_.find(namespace_label);
  if (cached == catalogs_.end()) {
    auto catalog_bytes = fetcher.fetch(catalog_rel, kMaxCatalogSize);
    if (!catalog_bytes) return std::unexpected(catalog_bytes.error());
    auto catalog = manifest::NamespaceCatalog::read_from(*catalog_bytes, namespace_label);
    if (!catalog) {
      catalog_mismatch_ = true;
      return std::unexpected(failed(fmt::format("{}: {}", catalog_at(), catalog.error().to_string())));
    }
    // The binary search below needs the ids in ascending order.
    const auto& entries = catalog->entries;
    const auto disorder = std::adjacent_find(
        entries.begin(), entries.end(),
        [](const manifest::CatalogEntry& a, const manifest::CatalogEntry& b) { return a.file_id > b.file_id; });
    if (disorder != entries.end()) {
      catalog_mismatch_ = true;
      return std::unexpected(failed(fmt::format("{}: file id 0x{:08X} follows 0x{:08X}; ids are not ascending",
                                                catalog_at(), std::next(disorder)->file_id,
                                                disorder->file_id)));
    }
    cached = catalogs_.emplace(std::string(namespace_label), std::move(*catalog)).first;
  }
  // Entries are in ascending file id order; the first of equal ids is taken.
  const auto& entries = cached->second.entries;
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), file_id,
      [](const manifest::CatalogEntry& e, std::uint32_t id) { return e.file_id < id; });
  if (it == entries.end() || it->file_id != file_id) {
    return std::unexpected(
        ClientError{ClientError::Kind::NotFound, fmt::format("{}: not in {}", key, catalog_at())});
  }
  const std::string digest_text = hex_lower(it->digest);
  const std::string shard_rel = expand_template(m.shard_url_template, slug, digest_text);
  auto bytes = fetch_shard(fetcher, key, shard_rel, it->size);
  if (!bytes) return bytes;
  const manifest::ShortDigest got = manifest::short_digest(*bytes);
  if (got != it->digest) {
    return std::unexpected(failed(fmt::format("{}: shard {} has short digest {}, {} listed", key,
                                              common::quoted_form(fetcher.location(shard_rel)),
                                              hex_lower(got), digest_text)));
  }
  return bytes;
}

std::expected<TreeManifest, ClientError> load_manifest(Store& fetcher) {
  auto bytes = fetcher.fetch(kManifestPath, kMaxManifestSize);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text = text_of(*bytes);
  const std::string at = common::quoted_form(fetcher.location(kManifestPath));
  auto version = manifest::read_manifest_version(text);
  if (!version) return std::unexpected(failed(fmt::format("{}: {}", at, version.error().message)));
  if (*version == 2 && text.size() > kMaxManifestV2Size) {
    return std::unexpected(ClientError{
        ClientError::Kind::TooLarge,
        fmt::format("{}: a layout-2 manifest of {} bytes, more than the {} allowed", at, text.size(),
                    kMaxManifestV2Size)});
  }
  if (*version == 1) {
    auto m = manifest::parse_manifest(text);
    if (!m) return std::unexpected(failed(fmt::format("{}: {}", at, m.error().message)));
    return TreeManifest(std::move(*m));
  }
  if (*version == 2) {
    auto m = manifest::parse_manifest_v2(text);
    if (!m) return std::unexpected(failed(fmt::format("{}: {}", at, m.error().message)));
    return TreeManifest(std::move(*m));
  }
  return std::unexpected(failed(fmt::format("{}: unsupported manifest version {}", at, *version)));
}

std::string expand_template(std::string_view url_template, std::string_view slug,
                            std::string_view digest_text) {
  // One pass over the template, so that text put in (a slug) is never expanded again.
  const std::pair<std::string_view, std::string_view> kPlaceholders[] = {
      {"{namespace_slug}", slug},
      {"{sha256_prefix2}", digest_text.substr(0, 2)},
      {"{sha256}", digest_text},
  };
  std::string out;
  std::size_t i = 0;
  while (i < url_template.size()) {
    bool expanded = false;
    if (url_template[i] == '{') {
      for (const auto& [name, value] : kPlaceholders) {
        if (url_template.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          expanded = true;
          break;
        }
      }
    }
    if (!expanded) out.push_back(url_template[i++]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, ClientError> resolve_record(
    Store& fetcher, const TreeManifest& manifest, std::string_view namespace_label,
    std::uint32_t file_id) {
  return RecordResolver(fetcher, manifest).resolve(namespace_label, file_id);
}

std::expected<std::vector<std::uint8_t>, ClientError> RecordResolver::resolve_once(
    std::string_view namespace_label, std::uint32_t file_id) {
  catalog_mismatch_ = false;
  if (const auto* v1 = std::get_if<manifest::Manifest>(manifest_)) {
    return resolve_v1(*v1, namespace_label, file_id);
  }
  return resolve_v2(std::get<manifest::ManifestV2>(*manifest_), namespace_label, file_id);
}

std::expected<std::vector<std::uint8_t>, ClientError> RecordResolver::resolve(
    std::string_view namespace_label, std::uint32_t file_id) {
  auto bytes = resolve_once(namespace_label, file_id);
  if (bytes || !catalog_mismatch_ || refetched_) return bytes;
  // A republish replaces the catalogs just before manifest.json: the manifest read
  // earlier may not go with the catalog read now.
  auto again = load_manifest(fetcher_);
  if (!again) return std::unexpected(again.error());
  refetched_ = std::move(*again);
  manifest_ = &*refetched_;
  catalogs_.clear();
  return resolve_once(namespace_label, file_id);
}

}  // namespace quarvel::client
