// The small world the client tests resolve, and where its shards land in a tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::testing {

struct WorldRecord {
  std::string ns;
  std::uint32_t id;
  std::string bytes;
  bool boot;
};

// Three namespaces, two records with equal bytes, an empty record and one larger than
// the client's read buffer; three are in the boot pack.
inline const std::vector<WorldRecord>& client_world() {
  static const std::vector<WorldRecord> records = [] {
    std::string big(3 << 19, '\0');
    std::uint32_t x = 12345;
    for (auto& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return std::vector<WorldRecord>{
        {"eor/cell", 0x0000FFFF, "far terrain", false},
        {"eor/cell", 0xA9B4FFFE, "landblock info", true},
        {"eor/cell", 0xA9B4FFFF, "spawn terrain", true},
        {"eor/cell", 0xA9B5FFFF, big, false},
        {"eor/local", 0x21000000, "", false},
        {"eor/portal", 0x01000827, "model bytes", false},
        {"eor/portal", 0x01000828, "model bytes", false},
        {"eor/portal", 0x0E000002, "chargen table", true},
    };
  }();
  return records;
}

// The world (which == 1), or its rebuild (which == 2), which changes a record and adds
// one: the two share most shards, and each has some of its own.
inline std::vector<WorldRecord> client_world(int which) {
  std::vector<WorldRecord> records = client_world();
  if (which == 2) {
    records[0].bytes = "far terrain, rebuilt";
    records.push_back({"eor/portal", 0x0E000003, "new table", false});
  }
  return records;
}

// The closure index of the world's layout-2 trees: its three landblocks, the spawn's
// naming the two models (world 2 adds the new table).
inline std::map<std::uint32_t, std::vector<manifest::ClosureKey>> client_world_closures(int which = 1) {
  std::map<std::uint32_t, std::vector<manifest::ClosureKey>> out = {
      {0x0000, {}},
      {0xA9B4, {{"eor/portal", 0x01000827}, {"eor/portal", 0x01000828}}},
      {0xA9B5, {}},
  };
  if (which == 2) out[0x0000].push_back({"eor/portal", 0x0E000003});
  return out;
}

// Writes the world's records (and, in layout 2, its closure index) to `tree`.
inline void add_client_world(TreeWriter& tree, int layout, int which = 1) {
  for (const auto& r : client_world(which)) tree.add(r.ns, r.id, r.bytes, r.boot);
  if (layout == 2) {
    for (auto& [lb, keys] : client_world_closures(which)) tree.add_landblock_closure(lb, keys);
  }
}

// Writes world `which` as a tree of `layout` in `dir`; whether that worked.
[[nodiscard]] inline bool write_client_world(const std::filesystem::path& dir, int layout, int which) {
  std::filesystem::create_directories(dir);
  TreeWriter tree(dir, layout);
  add_client_world(tree, layout, which);
  return static_cast<bool>(tree.finish());
}

// Where a record's shard lives in a tree of either layout.
inline std::filesystem::path shard_path(const std::filesystem::path& dist, int layout,
                                        std::string_view bytes) {
  if (layout == 1) return dist / "shards" / (manifest::sha256_hex(bytes) + ".bin");
  const std::string d = manifest::hex_lower(manifest::short_digest(as_bytes(bytes)));
  return dist / "shards" / d.substr(0, 2) / (d + ".bin");
}

}  // namespace quarvel::tools::testing
