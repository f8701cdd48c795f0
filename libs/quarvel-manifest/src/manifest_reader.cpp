/*
 * Reads a layout-1 manifest with the strict JsonReader. Each record is read by a method that
 * collects known members into optionals. It refuses a repeated member, skips unknown members while
 * still checking their syntax, and checks required members only after the object's closing brace.
 * document() reads the full Manifest. version() reads only the top-level "version" and skips every
 * other value, so the layout can be learned without building the records. Each shard is charged
 * against the reader's memory budget before it is stored.
 */
#include "quarvel/manifest/manifest_reader.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_reader.hpp"

namespace quarvel::manifest {
namespace {

// The v1 document's records over the shared strict reader.
class Reader : public detail::JsonReader {
 public:
  using JsonReader::JsonReader;

  Result<Manifest> document() {
    // whole() also refuses anything but whitespace after the outer object.
    return whole([this] { return read_manifest(); });
  }

  Result<std::uint32_t> version() {
    return whole([this]() -> Result<std::uint32_t> {
      std::optional<std::uint64_t> version;
      auto done = read_members("a manifest object", 1,
                               [&](std::string&& key, std::size_t at) -> Result<void> {
        if (key == "version") return once(version, key, at, u32());
        // Everything but "version" is skipped; skip_value still enforces syntax and the nesting
        // limit.
        return skip_value(1);
      });
      if (!done) return std::unexpected(done.error());
      if (!version) return std::unexpected(missing("version").error());
      // The narrowing cast cannot lose bits, since u32() refused anything above 0xFFFFFFFF.
      return static_cast<std::uint32_t>(*version);
    });
  }

 private:
  Result<BootPack> read_boot_pack(int depth) {
    std::optional<std::string> url, sha;
    std::optional<std::uint64_t> size;
    std::optional<std::vector<std::string>> covers;
    auto done = read_members("struct BootPack", depth,
                             [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "url") return once(url, key, at, text());
      if (key == "size") return once(size, key, at, u64());
      if (key == "sha256") return once(sha, key, at, text());
      // Each element of "covers" is charged against the memory budget inside read_string_array.
      if (key == "covers") return once(covers, key, at, [&] { return read_string_array(depth + 1); });
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    // Required members are checked in this order, so only the first one missing is reported, at
    // the position just after the closing brace.
    if (!url) return std::unexpected(missing("url").error());
    if (!size) return std::unexpected(missing("size").error());
    if (!sha) return std::unexpected(missing("sha256").error());
    if (!covers) return std::unexpected(missing("covers").error());
    return BootPack{std::move(*url), *size, std::move(*sha), std::move(*covers)};
  }

  Result<ShardEntry> read_shard_entry(int depth) {
    std::optional<std::string> sha, url;
    std::optional<std::uint64_t> size;
    auto done = read_members("struct ShardEntry", depth,
                             [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "sha256") return once(sha, key, at, text());
      if (key == "size") return once(size, key, at, u64());
      if (key == "url") return once(url, key, at, text());
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    if (!sha) return std::unexpected(missing("sha256").error());
    if (!size) return std::unexpected(missing("size").error());
    if (!url) return std::unexpected(missing("url").error());
    return ShardEntry{std::move(*sha), *size, std::move(*url)};
  }

  // A map node: the tree's links and colour (32 bytes), the key and the entry, and the
  // allocator's header, rounded as malloc rounds it.
  static constexpr std::size_t kMapNode = (32 + sizeof(std::pair<const std::string, ShardEntry>) + 8 + 15) / 16 * 16;

  Result<std::map<std::string, ShardEntry>> read_shards(int depth) {
    std::map<std::string, ShardEntry> shards;
    auto done = read_members("a map", depth, [&](std::string&& key, std::size_t at) -> Result<void> {
      // Shard keys are arbitrary, so once() cannot track them. The map itself detects a repeat,
      // before the entry is read, so the error points at the key.
      if (shards.contains(key)) return fail_at(fmt::format("duplicate field `{}`", key), at);
      auto entry = read_shard_entry(depth + 1);
      if (!entry) return std::unexpected(entry.error());
      // The charge comes after the entry is read, so heap_of sees the strings' final capacities.
      // It comes before emplace, so a refused document never stores the entry. Strings held inline
      // add nothing.
      if (auto held = hold(kMapNode + heap_of(key) + heap_of(entry->sha256) + heap_of(entry->url), at); !held) {
        return held;
      }
      shards.emplace(std::move(key), std::move(*entry));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return shards;
  }

  Result<Manifest> read_manifest() {
    constexpr int depth = 1;
    std::optional<std::uint64_t> version;
    std::optional<std::string> generated_at;
    std::optional<SourceMeta> source;
    std::optional<BootPack> boot_pack;
    std::optional<std::map<std::string, ShardEntry>> shards;
    auto done = read_members("struct Manifest", depth,
                             [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "version") return once(version, key, at, u32());
      if (key == "generated_at") return once(generated_at, key, at, text());
      if (key == "source") return once(source, key, at, [&] { return read_source(depth + 1); });
      if (key == "boot_pack") {
        return once(boot_pack, key, at, [&] { return read_boot_pack(depth + 1); });
      }
      // Shard entries are read one level deeper still, at depth 3.
      if (key == "shards") return once(shards, key, at, [&] { return read_shards(depth + 1); });
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    if (!version) return std::unexpected(missing("version").error());
    if (!generated_at) return std::unexpected(missing("generated_at").error());
    if (!source) return std::unexpected(missing("source").error());
    if (!boot_pack) return std::unexpected(missing("boot_pack").error());
    if (!shards) return std::unexpected(missing("shards").error());
    Manifest m;
    m.version = static_cast<std::uint32_t>(*version);
    m.generated_at = std::move(*generated_at);
    m.source = *source;
    m.boot_pack = std::move(*boot_pack);
    m.shards = std::move(*shards);
    return m;
  }
};

}  // namespace

std::expected<Manifest, JsonReadError> parse_manifest(std::string_view text) {
  // Each call gets its own Reader, so the position and the memory budget always start fresh for
  // the given text.
  return Reader(text).document();
}

std::expected<std::uint32_t, JsonReadError> read_manifest_version(std::string_view text) {
  return Reader(text).version();
}

}  // namespace quarvel::manifest
