// Adds packs to a layout-2 tree written already (TreeWriter, or the pipeline without
// packs), for the client's tests and benchmarks: every distinct content of the catalogs
// once, in a chosen order, QVA archives closed at a target size, the pack index beside
// them and manifest.json naming it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::tools::testing {

struct TestPacks {
  manifest::PackIndex index;
  std::string index_rel;
  std::vector<std::string> pack_rels;  // by pack number
};

/// REQUIRES: `dist` holds a layout-2 tree. `first`: keys whose contents come first, in
/// this order; the others follow by namespace and id. A pack is closed once its data
/// reaches `target_size`. nullopt when a file could not be read or written.
inline std::optional<TestPacks> add_test_packs(const std::filesystem::path& dist, std::uint64_t target_size,
                                               const std::vector<std::pair<std::string, std::uint32_t>>& first = {},
                                               bool compress = true) {
  auto text = common::read_file(dist / "manifest.json");
  if (!text) return std::nullopt;
  auto m = manifest::parse_manifest_v2(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!m || !m->catalog_url_template) return std::nullopt;
  // Every record: its digest and size, by key.
  std::map<std::pair<std::string, std::uint32_t>, manifest::CatalogEntry> entries;
  for (const std::string& ns : m->namespaces) {
    auto bytes = common::read_file(dist / manifest::expand_template(*m->catalog_url_template,
                                                                     manifest::namespace_slug(ns), ""));
    if (!bytes) return std::nullopt;
    auto catalog = manifest::NamespaceCatalog::read_from(*bytes, ns);
    if (!catalog) return std::nullopt;
    for (const auto& e : catalog->entries) entries.try_emplace({ns, e.file_id}, e);
  }
  std::vector<std::pair<std::string, std::uint32_t>> order;
  std::set<std::pair<std::string, std::uint32_t>> placed;
  for (const auto& key : first) {
    if (entries.contains(key) && placed.insert(key).second) order.push_back(key);
  }
  for (const auto& [key, entry] : entries) {
    if (placed.insert(key).second) order.push_back(key);
  }

  TestPacks out;
  std::filesystem::create_directories(dist / manifest::kPackDir);
  std::map<std::string, std::uint64_t> content_of;  // digest text -> content number
  std::map<std::string, std::vector<manifest::PackRecord>> records;
  std::optional<dat::QvaStreamWriter> writer;
  std::vector<std::pair<std::string, std::uint32_t>> in_pack;  // the key of each content of the open pack
  std::uint64_t data = 0;
  std::uint64_t contents = 0;
  const std::filesystem::path scratch = dist / manifest::kPackDir / "writing.qva";
  const auto close = [&]() -> bool {
    if (!writer) return true;
    if (!std::move(*writer).finish()) return false;
    writer.reset();
    auto reader = dat::QvaReader::open(scratch);
    if (!reader) return false;
    manifest::PackRef ref;
    std::uint64_t at = manifest::kPackDataStart;
    for (const auto& [ns, id] : in_pack) {
      auto entry = reader->find_entry(ns, id);
      if (!entry || entry->offset != at) return false;  // the format's implied offsets
      ref.contents.push_back(manifest::PackContent{entry->comp_size, entry->size,
                                                   entry->is_compressed() ? manifest::kPackContentZstd : std::uint8_t{0}});
      at += entry->comp_size;
    }
    auto bytes = common::read_file(scratch);
    if (!bytes) return false;
    ref.size = bytes->size();
    ref.sha256 = manifest::sha256(*bytes);
    const std::string rel = manifest::pack_path(manifest::pack_index_path(ref.sha256), ref.sha256);
    std::filesystem::rename(scratch, dist / rel);
    out.pack_rels.push_back(rel);
    out.index.packs.push_back(std::move(ref));
    in_pack.clear();
    data = 0;
    return true;
  };
  for (const auto& key : order) {
    const manifest::CatalogEntry& e = entries.at(key);
    const std::string digest = manifest::hex_lower(e.digest);
    auto [it, added] = content_of.try_emplace(digest, contents);
    if (added) {
      if (!writer) {
        auto created = dat::QvaStreamWriter::create(scratch);
        if (!created) return std::nullopt;
        writer.emplace(std::move(*created));
        writer->set_compression(compress);
      }
      auto bytes = common::read_file(dist / manifest::expand_template(m->shard_url_template,
                                                                       manifest::namespace_slug(key.first), digest));
      if (!bytes || !writer->add(key.first, key.second, 0, *bytes)) return std::nullopt;
      in_pack.push_back(key);
      data += bytes->size();
      ++contents;
      if (data >= target_size && !close()) return std::nullopt;
    }
    records[key.first].push_back(manifest::PackRecord{key.second, it->second});
  }
  if (!close()) return std::nullopt;
  for (auto& [ns, list] : records) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.file_id < b.file_id; });
    out.index.namespaces.push_back(manifest::PackNamespace{ns, std::move(list)});
  }
  out.index.prepare();
  const auto bytes = out.index.encode();
  const auto digest = manifest::sha256(bytes);
  out.index_rel = manifest::pack_index_path(digest);
  if (!common::write_file(dist / out.index_rel, bytes)) return std::nullopt;
  // The index names its packs beside it: the same directory whatever its digest.
  m->packs = manifest::PackIndexRef{out.index_rel, bytes.size(), manifest::sha256_hex(bytes)};
  const std::string json = manifest::to_json(*m);
  if (!common::write_file(dist / "manifest.json",
                          std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quarvel::tools::testing
