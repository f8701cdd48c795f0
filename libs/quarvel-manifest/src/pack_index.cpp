/*
 * Writes and reads the binary pack index. The index lists packs, each with its size, SHA-256 and
 * the contents it holds, and per namespace label it lists records that map a file id to a content
 * number. encode lays out a fixed header, the packs, the namespaces with delta-coded file ids and
 * a trailing magic, and aborts the process if the in-memory index breaks a rule. read_from checks
 * the same rules on input bytes and returns a PackIndexError naming the byte offset instead.
 * Content numbers are global, counting the contents of all packs in order, and prepare builds the
 * flat tables that locate and content_location resolve them through, so it must run after packs
 * change; read_from calls it before returning.
 */
#include "quarvel/manifest/pack_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "quarvel/common/binary.hpp"
#include "quarvel/manifest/catalog.hpp"

namespace quarvel::manifest {
namespace {

using common::BinReader;

// Prefix of every reader error message.
constexpr std::string_view kPackIndexWhat = "pack index";
// Namespace labels are 1 to this many bytes long; encode aborts and read_from returns an error
// outside that range.
constexpr std::size_t kMaxPackLabelSize = 32;

// Encoder precondition failures stop the program: they come from the caller's PackIndex rather
// than from input data, so no error value is returned.
[[noreturn]] void pack_index_broken(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Every reader failure goes through here, e.g. why "bad magic" at 0 gives "pack index: bad magic
// at offset 0".
std::unexpected<PackIndexError> bad_index(std::string_view why, std::size_t at) {
  return std::unexpected(PackIndexError{fmt::format("{}: {} at offset {}", kPackIndexWhat, why, at)});
}

// A cursor over the body between the magics whose errors name the offset.
class PackCursor {
 public:
  explicit PackCursor(std::span<const std::uint8_t> body) : r_(body) {}

  std::size_t position() const { return r_.position(); }
  bool at_end() const { return r_.remaining() == 0; }

  // Decodes from a local copy of the position and stores it back only on success, so a failed read
  // leaves the cursor where it was and the error names the offset where the number began.
  std::expected<std::uint64_t, PackIndexError> uleb(std::string_view field) {
    std::size_t pos = r_.position();
    const std::size_t start = pos;
    auto v = read_uleb128(r_.data(), pos);
    if (!v) return bad_index(fmt::format("{} does not read", field), start);
    r_.set_position(pos);
    return *v;
  }
  // A short read is reported at the field's starting offset.
  std::expected<std::span<const std::uint8_t>, PackIndexError> bytes(std::size_t n, std::string_view field) {
    const std::size_t start = r_.position();
    auto v = r_.bytes(n);
    if (!v) return bad_index(fmt::format("{} does not read", field), start);
    return *v;
  }

 private:
  BinReader r_;
};

}  // namespace

// Serializes in the order read_from parses. Each pack's contents sit back to back from
// kPackDataStart, so their stored lengths summed from there must not pass the pack's size.
std::vector<std::uint8_t> PackIndex::encode() const {
  std::vector<std::uint8_t> out(kPackIndexMagic.begin(), kPackIndexMagic.end());
  out.push_back(kPackIndexVersion);
  // Three zero bytes after the version complete the fixed header, which read_from takes as 8
  // bytes.
  out.insert(out.end(), 3, 0);
  write_uleb128(out, packs.size());
  // Running total of contents over all packs; record content numbers index this global sequence,
  // and the total is complete before any record is checked against it.
  std::uint64_t contents = 0;
  for (const auto& pack : packs) {
    write_uleb128(out, pack.size);
    out.insert(out.end(), pack.sha256.begin(), pack.sha256.end());
    write_uleb128(out, pack.contents.size());
    std::uint64_t end = kPackDataStart;
    for (const auto& c : pack.contents) {
      // Only the zstd bit may be set, and a raw content (flags 0) must have a stored length equal
      // to its size.
      if ((c.flags & ~kPackContentZstd) != 0) pack_index_broken("pack content flags must be 0 or zstd");
      if (c.flags == 0 && c.stored_length != c.size) pack_index_broken("a raw pack content is stored as is");
      write_uleb128(out, c.stored_length);
      write_uleb128(out, c.size);
      out.push_back(c.flags);
      end += c.stored_length;
    }
    if (end > pack.size) pack_index_broken("pack contents must end within the pack");
    contents += pack.contents.size();
  }
  write_uleb128(out, namespaces.size());
  for (std::size_t n = 0; n < namespaces.size(); ++n) {
    const auto& ns = namespaces[n];
    if (ns.label.empty() || ns.label.size() > kMaxPackLabelSize) pack_index_broken("pack namespace label length");
    // Labels must strictly ascend, which also rules out duplicates and lets locate binary-search
    // them.
    if (n > 0 && ns.label <= namespaces[n - 1].label) pack_index_broken("pack namespaces must ascend");
    if (ns.records.empty()) pack_index_broken("a pack namespace lists records");
    write_uleb128(out, ns.label.size());
    out.insert(out.end(), ns.label.begin(), ns.label.end());
    write_uleb128(out, ns.records.size());
    for (std::size_t i = 0; i < ns.records.size(); ++i) {
      const auto& r = ns.records[i];
      // Ids strictly ascend, so every delta after the first is at least 1.
      if (i > 0 && r.file_id <= ns.records[i - 1].file_id) pack_index_broken("pack record ids must ascend");
      if (r.content >= contents) pack_index_broken("pack record content out of range");
      // The first id is written whole and the rest as differences, e.g. ids 5, 7, 20 are written
      // as 5, 2, 13.
      write_uleb128(out, i == 0 ? r.file_id : r.file_id - ns.records[i - 1].file_id);
      write_uleb128(out, r.content);
    }
  }
  out.insert(out.end(), kPackIndexTrailingMagic.begin(), kPackIndexTrailingMagic.end());
  return out;
}

// Checks the length, both magics and the version before parsing the body, then walks the body with
// a cursor so each failure names the offset of the field that broke.
std::expected<PackIndex, PackIndexError> PackIndex::read_from(std::span<const std::uint8_t> bytes) {
  // 8 header bytes plus the 4-byte trailing magic is the shortest input the fixed checks can look
  // at.
  constexpr std::size_t kFixed = 8 + 4;
  if (bytes.size() < kFixed) return bad_index("truncated", bytes.size());
  if (!std::equal(kPackIndexMagic.begin(), kPackIndexMagic.end(), bytes.begin())) return bad_index("bad magic", 0);
  if (bytes[4] != kPackIndexVersion) {
    return bad_index(fmt::format("unsupported version {} (this build reads {})", bytes[4], kPackIndexVersion), 4);
  }
  // A cut file loses its trailing magic, so truncation is reported here before any body field is
  // parsed.
  if (!std::equal(kPackIndexTrailingMagic.begin(), kPackIndexTrailingMagic.end(), bytes.end() - 4)) {
    return bad_index("bad trailing magic (truncated or corrupted)", bytes.size() - 4);
  }
  // The cursor covers everything except the trailing magic, so at_end at the close means no bytes
  // were left between the last namespace and that magic.
  PackCursor c(bytes.subspan(0, bytes.size() - 4));
  (void)c.bytes(8, "header");  // checked above

  PackIndex index;
  auto pack_count = c.uleb("pack count");
  if (!pack_count) return std::unexpected(pack_count.error());
  // Global content total, as in encode, used to bound record content numbers.
  std::uint64_t contents = 0;
  for (std::uint64_t p = 0; p < *pack_count; ++p) {
    PackRef pack;
    // Kept so a size error points at the start of the size field.
    const std::size_t size_at = c.position();
    auto size = c.uleb("pack size");
    if (!size) return std::unexpected(size.error());
    // Every pack is a QVA archive, so at least its header even when it lists nothing.
    if (*size < kPackDataStart) {
      return bad_index(fmt::format("pack {} of {} bytes is shorter than an archive's header", p, *size), size_at);
    }
    pack.size = *size;
    auto digest = c.bytes(kSha256Size, "pack sha256");
    if (!digest) return std::unexpected(digest.error());
    std::copy(digest->begin(), digest->end(), pack.sha256.begin());
    auto count = c.uleb("content count");
    if (!count) return std::unexpected(count.error());
    // Offset in the pack where the next content starts, beginning after the archive header.
    std::uint64_t end = kPackDataStart;
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::size_t at = c.position();
      PackContent content;
      auto stored = c.uleb("stored length");
      if (!stored) return std::unexpected(stored.error());
      auto length = c.uleb("content size");
      if (!length) return std::unexpected(length.error());
      auto flags = c.bytes(1, "content flags");
      if (!flags) return std::unexpected(flags.error());
      content = PackContent{*stored, *length, (*flags)[0]};
      if ((content.flags & ~kPackContentZstd) != 0) {
        return bad_index(fmt::format("unknown content flags 0x{:02X}", content.flags), at);
      }
      if (content.flags == 0 && content.stored_length != content.size) {
        return bad_index(fmt::format("a raw content of {} bytes is stored in {}", content.size, content.stored_length), at);
      }
      // Compares against the room left instead of computing end + stored_length, which could
      // overflow. For example, with end 90 and size 100, a stored length of 10 passes and 11
      // fails. The min keeps the subtraction from wrapping.
      if (content.stored_length > pack.size - std::min(end, pack.size) || end > pack.size) {
        return bad_index(fmt::format("contents run past the end of pack {} ({} bytes)", p, pack.size), at);
      }
      end += content.stored_length;
      pack.contents.push_back(content);
    }
    contents += pack.contents.size();
    index.packs.push_back(std::move(pack));
  }

  auto ns_count = c.uleb("namespace count");
  if (!ns_count) return std::unexpected(ns_count.error());
  for (std::uint64_t n = 0; n < *ns_count; ++n) {
    // Offset of the namespace, used for every error about it.
    const std::size_t at = c.position();
    auto label_size = c.uleb("label length");
    if (!label_size) return std::unexpected(label_size.error());
    if (*label_size == 0 || *label_size > kMaxPackLabelSize) {
      return bad_index(fmt::format("label length {} is not 1 to {}", *label_size, kMaxPackLabelSize), at);
    }
    auto label = c.bytes(static_cast<std::size_t>(*label_size), "label");
    if (!label) return std::unexpected(label.error());
    PackNamespace ns;
    ns.label.assign(label->begin(), label->end());
    // Compared with the previous label read, so labels must strictly ascend as encode requires.
    if (!index.namespaces.empty() && ns.label <= index.namespaces.back().label) {
      return bad_index(fmt::format("namespace \"{}\" out of order", ns.label), at);
    }
    auto records = c.uleb("record count");
    if (!records) return std::unexpected(records.error());
    // A namespace with no records is rejected, matching encode.
    if (*records == 0) return bad_index(fmt::format("namespace \"{}\" lists no record", ns.label), at);
    std::uint64_t id = 0;
    for (std::uint64_t i = 0; i < *records; ++i) {
      const std::size_t rat = c.position();
      auto step = c.uleb("file id");
      if (!step) return std::unexpected(step.error());
      // After the first record a zero step would repeat the previous id.
      if (i > 0 && *step == 0) return bad_index("file ids repeat", rat);
      id = (i == 0) ? *step : id + *step;
      // The step check is needed besides the id check because id + step can wrap in 64 bits to a
      // small value, e.g. id 5 with step 2^64-3 wraps to 2.
      if (*step > 0xFFFFFFFFu || id > 0xFFFFFFFFu) return bad_index("file id does not fit 32 bits", rat);
      auto content = c.uleb("content number");
      if (!content) return std::unexpected(content.error());
      // Keeps every content number below the total across packs, so content_location can index the
      // flat tables.
      if (*content >= contents) {
        return bad_index(fmt::format("content {} is past the {} contents of the packs", *content, contents), rat);
      }
      ns.records.push_back(PackRecord{static_cast<std::uint32_t>(id), *content});
    }
    index.namespaces.push_back(std::move(ns));
  }
  // Everything before the trailing magic must have been consumed.
  if (!c.at_end()) return bad_index("bytes after the last namespace", c.position());
  // Builds the lookup tables so locate works on the returned index.
  index.prepare();
  return index;
}

// Flattens the packs into tables indexed by global content number. pack_of_ gives the pack,
// offsets_ the byte offset in that pack, and pack_first_[p] the global number of pack p's first
// content. E.g. packs of 2 and 3 contents give pack_first_ {0, 2} and pack_of_ {0, 0, 1, 1, 1},
// and content 3's offset is kPackDataStart plus content 2's stored length.
void PackIndex::prepare() {
  pack_of_.clear();
  offsets_.clear();
  pack_first_.clear();
  for (std::size_t p = 0; p < packs.size(); ++p) {
    pack_first_.push_back(offsets_.size());
    std::uint64_t offset = kPackDataStart;
    for (const auto& content : packs[p].contents) {
      pack_of_.push_back(static_cast<std::uint32_t>(p));
      offsets_.push_back(offset);
      offset += content.stored_length;
    }
  }
}

PackLocation PackIndex::content_location(std::uint64_t content) const {
  // Requires prepare to have run and content to be below the total count; nothing here checks the
  // bound.
  const std::size_t p = pack_of_[content];
  // Subtracting the pack's first global number gives the index within that pack, e.g. 3 - 2 = 1.
  const auto& c = packs[p].contents[content - pack_first_[p]];
  return PackLocation{p, offsets_[content], c.stored_length, c.size, c.flags};
}

std::optional<PackLocation> PackIndex::locate(std::string_view ns, std::uint32_t file_id) const {
  // Both binary searches rely on the ascending labels and file ids that encode and read_from
  // enforce; a miss in either returns nullopt.
  const auto n = std::lower_bound(namespaces.begin(), namespaces.end(), ns,
                                  [](const PackNamespace& a, std::string_view b) { return a.label < b; });
  if (n == namespaces.end() || n->label != ns) return std::nullopt;
  const auto r = std::lower_bound(n->records.begin(), n->records.end(), file_id,
                                  [](const PackRecord& a, std::uint32_t b) { return a.file_id < b; });
  if (r == n->records.end() || r->file_id != file_id) return std::nullopt;
  return content_location(r->content);
}

// Names a pack by the lowercase hex of the first kShortDigestSize bytes of its digest.
std::string pack_name(const Sha256Digest& digest) { return hex_lower(std::span(digest.data(), kShortDigestSize)) + ".qva"; }

std::string pack_index_path(const Sha256Digest& digest) {
  return fmt::format("{}/index-{}.bin", kPackDir, hex_lower(std::span(digest.data(), kShortDigestSize)));
}

// Places the pack beside its index. It keeps index_rel up to and including the last slash, or
// nothing if there is none, e.g. "a/b/index-x.bin" gives "a/b/" followed by the pack name.
std::string pack_path(std::string_view index_rel, const Sha256Digest& digest) {
  const auto slash = index_rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : index_rel.substr(0, slash + 1);
  return fmt::format("{}{}", dir, pack_name(digest));
}

}  // namespace quarvel::manifest
