// Writes small distribution trees of either layout straight through the library writers,
// record by record, so client tests (and the client benchmarks) need no pipeline and can
// corrupt any part afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvel/dat/archive.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::tools::testing {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// REQUIRES: `dir` exists; records are added at most once per key. Failures abort the
/// calling test through the returned bool of `ok()`.
class TreeWriter {
 public:
  TreeWriter(std::filesystem::path dir, int layout) : dir_(std::move(dir)), layout_(layout) {
    std::filesystem::create_directories(dir_ / "shards");
  }

  /// Adds one record: writes its shard (once per content) and, in layout 2, its link.
  void add(const std::string& ns, std::uint32_t id, std::span<const std::uint8_t> bytes,
           bool boot = false) {
    if (boot) boot_records_[{ns, id}] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    if (layout_ == 1) {
      const std::string sha = manifest::sha256_hex(bytes);
      const std::string url = "shards/" + sha + ".bin";
      if (written_.insert(url).second) write(dir_ / url, bytes);
      v1_.shards[manifest::format_shard_key(ns, id)] = manifest::ShardEntry{sha, bytes.size(), url};
      return;
    }
    const manifest::ShortDigest digest = manifest::short_digest(bytes);
    const std::string text = manifest::hex_lower(digest);
    const std::string prefix = text.substr(0, 2);
    if (written_.insert(text).second) {
      std::filesystem::create_directories(dir_ / "shards" / prefix);
      write(dir_ / "shards" / prefix / (text + ".bin"), bytes);
    }
    const std::filesystem::path link_dir = dir_ / "shards" / manifest::namespace_slug(ns);
    std::filesystem::create_directories(link_dir);
    const std::string target = fmt::format("../{}/{}.bin", prefix, text);
    const std::filesystem::path link = link_dir / fmt::format("0x{:08X}.bin", id);
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
#ifdef _WIN32
    // A symbolic link needs a privilege there that a test may not have; the client reads
    // no per-id link, so a tree without them serves its tests as well.
    (void)ec;
#else
    if (ec) ok_ = false;
#endif
    entries_[ns].push_back(manifest::CatalogEntry{id, digest, bytes.size()});
  }
  void add(const std::string& ns, std::uint32_t id, std::string_view bytes, bool boot = false) {
    add(ns, id, as_bytes(bytes), boot);
  }

  /// Layout 2: lists `landblock` in the closure index with `keys` besides the terrain and
  /// info keys every landblock's closure implies; the index is written only when a
  /// landblock was added. Each landblock lists its keys itself (no shared groups).
  void add_landblock_closure(std::uint32_t landblock, std::vector<manifest::ClosureKey> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    closures_[landblock] = std::move(keys);
  }

  /// Writes boot.qva, the catalogs and the closure index (layout 2) and manifest.json.
  bool finish() {
    auto writer = dat::QvaStreamWriter::create(dir_ / "boot.qva");
    if (!writer) return false;
    manifest::BootPack boot{"boot.qva", 0, "", {}};
    for (const auto& [key, bytes] : boot_records_) {
      if (!writer->add(key.first, key.second, 0, bytes)) return false;
      boot.covers.push_back(manifest::format_shard_key(key.first, key.second));
    }
    if (!std::move(*writer).finish()) return false;
    auto boot_bytes = common::read_file(dir_ / "boot.qva");
    if (!boot_bytes) return false;
    boot.size = boot_bytes->size();
    boot.sha256 = manifest::sha256_hex(*boot_bytes);

    std::string text;
    if (layout_ == 1) {
      v1_.generated_at = "2025-01-01T00:00:00Z";
      v1_.boot_pack = boot;
      text = manifest::to_json(v1_);
    } else {
      std::filesystem::create_directories(dir_ / "manifest");
      manifest::ManifestV2 m;
      m.generated_at = "2025-01-01T00:00:00Z";
      m.boot_pack = manifest::BootPackV2::from(boot);
      m.shard_url_template = std::string(manifest::kShardUrlTemplate);
      m.catalog_url_template = std::string(manifest::kCatalogUrlTemplate);
      for (auto& [ns, entries] : entries_) {
        m.namespaces.push_back(ns);
        const manifest::NamespaceCatalog catalog(ns, 0, std::move(entries));
        write(dir_ / "manifest" / (manifest::namespace_slug(ns) + ".bin"), catalog.encode());
      }
      if (!closures_.empty()) m.closure_index = write_closure_index();
      text = manifest::to_json(m);
    }
    write(dir_ / "manifest.json", as_bytes(text));
    return ok_;
  }

  std::size_t shard_count() const { return written_.size(); }

 private:
  manifest::ClosureIndexRef write_closure_index() {
    std::map<std::uint16_t, manifest::ClosurePart> parts;
    for (const auto& [lb, keys] : closures_) {
      auto& part = parts[manifest::closure_region(lb, manifest::kDefaultRegionShift)];
      part.region = manifest::closure_region(lb, manifest::kDefaultRegionShift);
      part.landblocks.push_back({static_cast<std::uint16_t>(lb), {}, keys});
    }
    std::filesystem::create_directories(dir_ / manifest::kClosureDir);
    manifest::ClosureDirectory directory;
    for (const auto& [region, part] : parts) {
      const auto bytes = part.encode();
      const auto digest = manifest::sha256(bytes);
      write(dir_ / manifest::kClosureDir / manifest::closure_part_name(digest), bytes);
      directory.parts.push_back({region, part.landblocks.size(), bytes.size(), digest});
      directory.landblocks += part.landblocks.size();
    }
    const auto bytes = directory.encode();
    const std::string rel = manifest::closure_directory_path(manifest::sha256(bytes));
    write(dir_ / rel, bytes);
    return manifest::ClosureIndexRef{rel, bytes.size(), manifest::sha256_hex(bytes)};
  }

  void write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (!common::write_file(path, bytes)) ok_ = false;
  }

  std::filesystem::path dir_;
  int layout_;
  bool ok_ = true;
  std::set<std::string> written_;  // shard urls (layout 1) or digest texts (layout 2)
  manifest::Manifest v1_;
  std::map<std::string, std::vector<manifest::CatalogEntry>> entries_;  // ascending labels
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> boot_records_;
  std::map<std::uint32_t, std::vector<manifest::ClosureKey>> closures_;
};

}  // namespace quarvel::tools::testing
