/*
 * Builds the relative paths and names for shards, catalogs and per-namespace links, partly by
 * substituting placeholders into URL templates. A link sits in a per-namespace directory under
 * kShardsDir, is named by its file id, and points to a shard in a directory named by the digest's
 * first two hex characters. parse_link_name and is_digest_file_name check names against these
 * forms.
 */
#include "quarvel/manifest/tree_paths.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest {
namespace {

bool is_hex_digit(char c, bool upper) {
  return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
}

}  // namespace

std::string expand_template(std::string_view url_template, std::string_view slug,
                            std::string_view digest_text) {
  const std::pair<std::string_view, std::string_view> kPlaceholders[] = {
      {"{namespace_slug}", slug},
      {"{sha256_prefix2}", digest_text.substr(0, 2)},
      {"{sha256}", digest_text},
  };
  std::string out;
  std::size_t i = 0;
  // Scans left to right, replacing the first placeholder that matches at a '{' and skipping past
  // it. Any other character, including a '{' that starts no known placeholder, is copied as is.
  // E.g. "{sha256_prefix2}/{sha256}.bin" with digest "abcd" gives "ab/abcd.bin".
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

std::string v1_shard_path(std::string_view sha256_text) {
  return fmt::format("{}/{}", kShardsDir, shard_file_name(sha256_text));
}

std::string v2_shard_path(const ShortDigest& digest) {
  // Shard paths take no slug, so {namespace_slug} expands to nothing.
  return expand_template(kShardUrlTemplate, "", hex_lower(digest));
}

std::string v2_catalog_path(std::string_view namespace_label) {
  // Catalog paths depend only on the namespace, so the digest placeholders expand to nothing.
  return expand_template(kCatalogUrlTemplate, namespace_slug(namespace_label), "");
}

std::string shard_file_name(std::string_view digest_text) { return fmt::format("{}.bin", digest_text); }

std::string shard_prefix_dir(std::string_view digest_text) { return std::string(digest_text.substr(0, 2)); }

std::string link_dir(std::string_view slug) { return fmt::format("{}/{}", kShardsDir, slug); }

std::string link_name(std::uint32_t file_id) { return fmt::format("0x{:08X}.bin", file_id); }

std::string link_path(std::string_view namespace_label, std::uint32_t file_id) {
  return fmt::format("{}/{}", link_dir(namespace_slug(namespace_label)), link_name(file_id));
}

// Relative to the link's directory, one level up and into the prefix directory, e.g. digest "abcd"
// gives "../ab/abcd.bin".
std::string link_target(std::string_view digest_text) {
  return fmt::format("../{}/{}", shard_prefix_dir(digest_text), shard_file_name(digest_text));
}

std::string link_target(const ShortDigest& digest) { return link_target(hex_lower(digest)); }

std::optional<std::uint32_t> parse_link_name(std::string_view name) {
  // Accepts only what link_name writes: "0x", eight uppercase hex digits, ".bin". E.g.
  // "0x0000002A.bin" gives 42, and lowercase digits are rejected.
  if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
  std::uint32_t id = 0;
  for (const char c : name.substr(2, 8)) {
    if (!is_hex_digit(c, true)) return std::nullopt;
    const auto digit = static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    id = id << 4 | digit;
  }
  return id;
}

bool is_digest_file_name(std::string_view name, std::size_t digits) {
  // The name must be exactly digits lowercase hex characters followed by ".bin".
  return name.size() == digits + 4 && name.ends_with(".bin") &&
         std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(digits),
                     [](char c) { return is_hex_digit(c, false); });
}

}  // namespace quarvel::manifest
