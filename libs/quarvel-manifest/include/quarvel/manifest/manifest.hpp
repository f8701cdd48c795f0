#pragma once
// The layout-v1 manifest: one JSON document listing every record of a bundle by shard
// key, with the boot pack and the provenance of the input.
//
// Document text (shared with layout v2): two-space pretty printing, members in the
// declared order of the structs below, "shards" in byte order of the key texts, {} and []
// for empty containers, no trailing newline. Texts escape '"', '\\' and every byte below
// 0x20 (\b \f \n \r \t, otherwise \u00xx); all other bytes are copied unchanged, so UTF-8
// passes through as it is.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarvel::manifest {

/// Iteration numbers of the DAT databases a bundle came from (all 0 for an archive).
struct SourceMeta {
  std::uint32_t portal_dat_iteration = 0;
  std::uint32_t cell_dat_iteration = 0;
  std::uint32_t local_dat_iteration = 0;
  friend bool operator==(const SourceMeta&, const SourceMeta&) = default;
};

/// The boot pack archive, relative to the output directory.
struct BootPack {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;               // full digest text of the file
  std::vector<std::string> covers;  // shard keys of the packed records, in packing order
  friend bool operator==(const BootPack&, const BootPack&) = default;
};

/// One record: where its content lives and what it hashes to.
struct ShardEntry {
  std::string sha256;  // full digest text of the record's bytes
  std::uint64_t size = 0;
  std::string url;  // "shards/<sha256>.bin"
  friend bool operator==(const ShardEntry&, const ShardEntry&) = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::string generated_at;  // YYYY-MM-DDTHH:MM:SSZ
  SourceMeta source;
  BootPack boot_pack;
  // Keyed by shard key; std::string orders bytes as unsigned, which is the document order.
  std::map<std::string, ShardEntry> shards;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// The document text of `manifest`. Cannot fail; cost is linear in the output size.
[[nodiscard]] std::string to_json(const Manifest& manifest);
/// Appends the document text to `out` (lets a caller reuse one buffer).
void append_json(std::string& out, const Manifest& manifest);

}  // namespace quarvel::manifest
