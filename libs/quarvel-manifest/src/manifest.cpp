/*
 * Writes a Manifest as the shared pretty JSON layout. append_quoted escapes strings using a
 * 256-entry table. write_opening emits the outer object's first three members and opens
 * "boot_pack". append_json then adds the covers, closes "boot_pack" and writes every shard in the
 * map's iteration order, after reserving space from a size estimate. to_json is append_json into a
 * fresh string.
 */
#include "quarvel/manifest/manifest.hpp"

#include <array>

#include "json_writer.hpp"

namespace quarvel::manifest {
namespace detail {
namespace {

// 0: copy as is; 1: escape. Bytes >= 0x80 are copied, so UTF-8 passes through unchanged.
constexpr std::array<std::uint8_t, 256> kNeedsEscape = [] {
  std::array<std::uint8_t, 256> table{};
  // Every byte below 0x20 is flagged, so each control character gets an escape, not only the five
  // with short forms.
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  return table;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes needing no escape are not copied one by one; each run between escapes is appended in a
    // single call when the next escape, or the end, is reached.
    if (!kNeedsEscape[c]) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(escape, sizeof escape);
      }
    }
  }
  // Appends the run after the last escape, which for a text with no escapes is the whole text.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

}  // namespace detail

void detail::write_opening(PrettyWriter& w, std::uint32_t version, std::string_view generated_at,
                           const SourceMeta& source, std::string_view boot_url,
                           std::uint64_t boot_size, std::string_view boot_sha256) {
  w.begin_object();
  w.key("version");
  w.value(version);
  w.key("generated_at");
  w.value(generated_at);
  w.key("source");
  w.begin_object();
  w.key("portal_dat_iteration");
  w.value(source.portal_dat_iteration);
  w.key("cell_dat_iteration");
  w.value(source.cell_dat_iteration);
  w.key("local_dat_iteration");
  w.value(source.local_dat_iteration);
  w.end_object();
  w.key("boot_pack");
  w.begin_object();
  w.key("url");
  w.value(boot_url);
  w.key("size");
  w.value(boot_size);
  w.key("sha256");
  // "boot_pack" is left open on purpose; its remaining members and its closing brace come from the
  // caller.
  w.value(boot_sha256);
}

namespace {

// A guess of the output size from the first shard so a large manifest is built without
// repeated regrowth; a wrong guess only costs a reallocation.
std::size_t estimated_size(const Manifest& m) {
  std::size_t size = 512 + m.generated_at.size() + m.boot_pack.url.size() +
                     m.boot_pack.sha256.size();
  for (const auto& key : m.boot_pack.covers) size += key.size() + 8;
  if (!m.shards.empty()) {
    const auto& [key, entry] = *m.shards.begin();
    // The first shard stands in for all of them, and an eighth is added as margin. For example, a
    // 20-byte key, 64-byte digest and 40-byte url give 220 bytes, plus 27, so 247 bytes per shard.
    const std::size_t per_shard = 96 + key.size() + entry.sha256.size() + entry.url.size();
    size += m.shards.size() * (per_shard + per_shard / 8);
  }
  return size;
}

}  // namespace

void append_json(std::string& out, const Manifest& m) {
  // The estimate is added to the current size because append_json may append after text already in
  // `out`.
  out.reserve(out.size() + estimated_size(m));
  detail::PrettyWriter w(out);
  detail::write_opening(w, m.version, m.generated_at, m.source, m.boot_pack.url,
                        m.boot_pack.size, m.boot_pack.sha256);
  w.key("covers");
  w.begin_array();
  for (const auto& key : m.boot_pack.covers) {
    w.element();
    w.value(key);
  }
  w.end_array();
  // Closes the "boot_pack" object that write_opening opened.
  w.end_object();

  w.key("shards");
  w.begin_object();
  for (const auto& [key, entry] : m.shards) {
    w.key(key);
    w.begin_object();
    w.key("sha256");
    w.value(entry.sha256);
    w.key("size");
    w.value(entry.size);
    w.key("url");
    w.value(entry.url);
    w.end_object();
  }
  w.end_object();
  // Closes the outer object; no newline follows, matching the layout.
  w.end_object();
}

std::string to_json(const Manifest& manifest) {
  std::string out;
  append_json(out, manifest);
  return out;
}

}  // namespace quarvel::manifest
