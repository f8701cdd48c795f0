/*
 * Parses the v2 manifest JSON into a ManifestV2 over the shared JsonReader. read_manifest walks
 * the top-level members, sending each known key into its own optional slot through once(). Nested
 * objects go to read_source, read_boot_pack, read_string_array or read_file_ref one level deeper.
 * Unknown keys are skipped at the same depth. After the walk, missing required fields produce
 * errors, and the filled slots move into the result.
 */
#include "json_reader.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quarvel::manifest::detail {
namespace {

// The v2 document's records over the shared strict reader.
class Reader : public JsonReader {
 public:
  using JsonReader::JsonReader;

  Result<ManifestV2> document() {
    // whole wraps the parse of the single top-level value.
    return whole([this] { return read_manifest(); });
  }

 private:
  Result<BootPackV2> read_boot_pack(int depth) {
    std::optional<std::string> url, sha;
    std::optional<std::uint64_t> size;
    // Members may come in any order. Once the object closes, the first absent field in the order
    // url, size, sha256 is reported.
    auto done = read_members("struct BootPackV2", depth, [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "url") return once(url, key, at, text());
      if (key == "size") return once(size, key, at, u64());
      if (key == "sha256") return once(sha, key, at, text());
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    if (!url) return std::unexpected(missing("url").error());
    if (!size) return std::unexpected(missing("size").error());
    if (!sha) return std::unexpected(missing("sha256").error());
    return BootPackV2{std::move(*url), *size, std::move(*sha)};
  }

  // A member that names one file of the tree: {url, size, sha256}.
  template <class Ref>
  Result<Ref> read_file_ref(int depth, std::string_view struct_name) {
    std::optional<std::string> url, sha;
    std::optional<std::uint64_t> size;
    auto done = read_members(struct_name, depth, [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "url") return once(url, key, at, text());
      if (key == "size") return once(size, key, at, u64());
      if (key == "sha256") return once(sha, key, at, text());
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    if (!url) return std::unexpected(missing("url").error());
    if (!size) return std::unexpected(missing("size").error());
    if (!sha) return std::unexpected(missing("sha256").error());
    // Ref is built by aggregate order, so each ref type used here must list url, size and sha256
    // in that order.
    return Ref{std::move(*url), *size, std::move(*sha)};
  }

  Result<std::optional<std::string>> read_optional_text() {
    // "null" is tried before a string, so null yields an empty optional rather than a type error.
    if (consume_literal("null")) return std::optional<std::string>{};
    auto s = read_text("a string or null");
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>{std::move(*s)};
  }

  Result<ManifestV2> read_manifest() {
    constexpr int depth = 1;
    std::optional<std::uint64_t> version, catalog_version;
    std::optional<std::string> generated_at, shard_template;
    std::optional<SourceMeta> source;
    std::optional<BootPackV2> boot_pack;
    std::optional<std::vector<std::string>> namespaces;
    // The outer optional records whether the key appeared, and the inner one whether its value was
    // null or a string.
    std::optional<std::optional<std::string>> catalog_template;
    std::optional<ClosureIndexRef> closure_index;
    std::optional<PackIndexRef> packs;
    std::optional<ChangedFilesRef> changed_files;
    auto done = read_members("struct ManifestV2", depth, [&](std::string&& key, std::size_t at) -> Result<void> {
      if (key == "version") return once(version, key, at, u32());
      if (key == "generated_at") return once(generated_at, key, at, text());
      if (key == "source") return once(source, key, at, [&] { return read_source(depth + 1); });
      if (key == "boot_pack") {
        return once(boot_pack, key, at, [&] { return read_boot_pack(depth + 1); });
      }
      if (key == "catalog_version") return once(catalog_version, key, at, u32());
      if (key == "namespaces") {
        return once(namespaces, key, at, [&] { return read_string_array(depth + 1); });
      }
      if (key == "shard_url_template") return once(shard_template, key, at, text());
      if (key == "catalog_url_template") {
        return once(catalog_template, key, at, [&] { return read_optional_text(); });
      }
      if (key == "closure_index") {
        return once(closure_index, key, at,
                    [&] { return read_file_ref<ClosureIndexRef>(depth + 1, "struct ClosureIndexRef"); });
      }
      if (key == "packs") {
        return once(packs, key, at, [&] { return read_file_ref<PackIndexRef>(depth + 1, "struct PackIndexRef"); });
      }
      if (key == "changed_files") {
        return once(changed_files, key, at,
                    [&] { return read_file_ref<ChangedFilesRef>(depth + 1, "struct ChangedFilesRef"); });
      }
      // Unknown members are skipped, so fields added later do not break this reader.
      return skip_value(depth);
    });
    if (!done) return std::unexpected(done.error());
    // Checks run in a fixed order, so a document missing several fields reports only the first of
    // these.
    if (!version) return std::unexpected(missing("version").error());
    if (!generated_at) return std::unexpected(missing("generated_at").error());
    if (!source) return std::unexpected(missing("source").error());
    if (!boot_pack) return std::unexpected(missing("boot_pack").error());
    if (!catalog_version) return std::unexpected(missing("catalog_version").error());
    if (!namespaces) return std::unexpected(missing("namespaces").error());
    if (!shard_template) return std::unexpected(missing("shard_url_template").error());
    ManifestV2 m;
    m.version = static_cast<std::uint32_t>(*version);
    m.generated_at = std::move(*generated_at);
    m.source = *source;
    m.boot_pack = std::move(*boot_pack);
    m.catalog_version = static_cast<std::uint32_t>(*catalog_version);
    m.namespaces = std::move(*namespaces);
    m.shard_url_template = std::move(*shard_template);
    if (catalog_template) m.catalog_url_template = std::move(*catalog_template);
    // closure_index, packs and changed_files are optional, so they move over as they are, empty
    // when absent.
    m.closure_index = std::move(closure_index);
    m.packs = std::move(packs);
    m.changed_files = std::move(changed_files);
    return m;
  }
};

}  // namespace

// A temporary Reader parses the whole text in one call and is then discarded.
std::expected<ManifestV2, JsonReadError> read_manifest_v2(std::string_view text) {
  return Reader(text).document();
}

}  // namespace quarvel::manifest::detail
