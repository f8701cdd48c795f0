#include "quarvel/tools/shards_v1.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/boot_pack.hpp"

namespace quarvel::tools {

using detail::quoted;

ToolResult<ShardMap> write_shards(const RecordMap& records, const std::filesystem::path& output_dir,
                                  const ProgressFn& progress) {
  const auto shards_dir = output_dir / "shards";
  if (auto made = detail::create_dir_all(shards_dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create shards dir {}: {}", quoted(shards_dir), made.error().to_string())));
  }
  const std::string dir_prefix = shards_dir.native() + "/";
  // Shards are created relative to the open directory; without it, by full path.
  const detail::DirHandle dir(shards_dir);

  std::unordered_set<std::string> written;
  ShardMap shards;
  std::uint64_t done = 0;
  for (const auto& [key, bytes] : records) {
    std::string digest = manifest::hex_lower(manifest::sha256(bytes));
    std::string url = fmt::format("shards/{}.bin", digest);
    if (written.insert(digest).second) {
      const std::string name = digest + ".bin";
      const std::string path = dir_prefix + name;
      if (auto done_write = detail::write_file_at(dir.fd(), dir.fd() < 0 ? path.c_str() : name.c_str(), bytes);
          !done_write) {
        return std::unexpected(ToolError::validation(fmt::format(
            "write {}: {}", quoted(std::filesystem::path(path)), done_write.error().to_string())));
      }
    }
    shards.emplace_hint(shards.end(), manifest::format_shard_key(key.namespace_label, key.file_id),
                        manifest::ShardEntry{std::move(digest), bytes.size(), std::move(url)});
    if (progress) progress(ProgressStage::Shards, ++done, records.size());
  }
  return shards;
}

ToolResult<manifest::Manifest> shard_bundle(const DatShardOptions& options) {
  const auto& output_dir = options.output_dir;
  if (auto made = detail::create_dir_all(output_dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create output dir {}: {}", quoted(output_dir), made.error().to_string())));
  }
  QUARVEL_TRY(InputBundle bundle, read_input_bundle(options));
  QUARVEL_TRY(ShardMap shards, write_shards(bundle.records, output_dir, options.progress));
  QUARVEL_TRY(manifest::BootPack boot_pack,
              write_boot_pack(bundle.records, options.spawn_landblock, output_dir, options.progress));

  manifest::Manifest manifest;
  manifest.version = 1;
  manifest.generated_at = iso_8601_now();
  manifest.source = bundle.source;
  manifest.boot_pack = std::move(boot_pack);
  manifest.shards = std::move(shards);

  // Serialising cannot fail: the document writer takes any value.
  const std::string text = manifest::to_json(manifest);
  const auto path = output_dir / "manifest.json";
  if (auto published = detail::publish_file(
          path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !published) {
    return std::unexpected(ToolError::validation(
        fmt::format("write {}: {}", quoted(path), published.error().error.to_string())));
  }
  return manifest;
}

}  // namespace quarvel::tools
