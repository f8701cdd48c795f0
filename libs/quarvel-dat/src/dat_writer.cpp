// DatWriter: block chains, a bulk-loaded B-tree directory, then the header.

#include "quarvel/dat/dat_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quarvel/common/try.hpp"
#include "quarvel/common/binary.hpp"
#include "quarvel/dat/lrs.hpp"

namespace quarvel::dat {

namespace {

constexpr std::uint64_t kMaxDatabaseSize = 0xFFFFFFFFu;  // offsets and file_size are 32-bit

// Entries a full subtree of `height` levels holds: 62^height - 1, saturated.
std::uint64_t subtree_capacity(std::size_t height) {
  // Counts 62^height nodes and returns one less, because a full node holds one entry fewer than
  // its children. Height 1 gives 61 and height 2 gives 3843. The check before each multiply
  // saturates at the 32-bit limit instead of overflowing.
  std::uint64_t nodes = 1;
  for (std::size_t i = 0; i < height; ++i) {
    if (nodes > kMaxDatabaseSize) return kMaxDatabaseSize;
    nodes *= kDatNodeChildren;
  }
  return nodes - 1;
}

}  // namespace

std::vector<std::uint8_t> DatDirectoryNode::encode() const {
  common::BinWriter w;
  for (std::uint32_t child : children) w.u32(child);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) e.encode(w);
  // Pads the node to exactly kDatNodeSize, the length the reader asks for. The min keeps the
  // subtraction from wrapping when the encoding is already that long.
  w.zeros(kDatNodeSize - std::min<std::size_t>(kDatNodeSize, w.size()));
  return std::move(w).take();
}

DatResult<DatWriter> DatWriter::create(const std::filesystem::path& path, DatHeader header) {
  // Zero payload per block would make write_chain divide by zero; the reader refuses such a block
  // size too.
  if (header.block_size <= kDatBlockLinkSize) {
    return std::unexpected(DatError::other(
        fmt::format("block size {} leaves no room for data in a block", header.block_size)));
  }
  auto created = common::File::create(path);
  if (!created) return std::unexpected(DatError::PathError{path, std::move(created).error()});
  // Blocks start at the first block boundary after the header; everything before it
  // stays zero until `finish` writes the header.
  const std::uint64_t header_end = kDatHeaderOffset + kDatHeaderSize;
  // Rounds the header's end up to a multiple of the block size; for example, a header ending at
  // byte 400 with 256-byte blocks puts the first block at 512.
  const std::uint64_t first_block =
      (header_end + header.block_size - 1) / header.block_size * header.block_size;
  if (first_block > kMaxDatabaseSize) {
    return std::unexpected(DatError::other(
        fmt::format("block size {} leaves no room for a block", header.block_size)));
  }
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(first_block));
  QUARVEL_TRY_VOID(created->write_all_at(zeros, 0));
  return DatWriter(std::move(*created), std::move(header), static_cast<std::uint32_t>(first_block));
}

DatResult<std::uint32_t> DatWriter::write_chain(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  const std::uint64_t block_size = header_.block_size;
  const std::uint64_t payload = block_size - kDatBlockLinkSize;
  // Ceiling division: with 1024-byte blocks and a 1020-byte payload, 2500 bytes need 3 blocks, so
  // 3072 bytes in all.
  const std::uint64_t blocks = (data.size() + payload - 1) / payload;
  const std::uint64_t total = blocks * block_size;
  // Written as a subtraction so that a huge chain cannot overflow the sum; end_ never passes
  // kMaxDatabaseSize.
  if (total > kMaxDatabaseSize - end_) {
    return std::unexpected(DatError::other(fmt::format(
        "a chain of {} bytes at offset {} would pass the 4 GiB a database can address", total,
        end_)));
  }
  // Zero-filled, so the unused tail of the last block is padding.
  scratch_.assign(static_cast<std::size_t>(total), 0);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t at = b * block_size;
    // The blocks of a chain are contiguous, so each link is the absolute offset of the next block.
    // The last block gets 0, which the reader treats as the end of the chain.
    const std::uint32_t link =
        b + 1 < blocks ? static_cast<std::uint32_t>(end_ + at + block_size) : 0;
    // Little-endian, as the reader decodes it with load_u32_le.
    for (int k = 0; k < 4; ++k) scratch_[at + k] = static_cast<std::uint8_t>(link >> (8 * k));
    const std::uint64_t from = b * payload;
    const std::uint64_t n = std::min<std::uint64_t>(payload, data.size() - from);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), n,
                scratch_.begin() + static_cast<std::ptrdiff_t>(at + kDatBlockLinkSize));
  }
  // end_ moves only after the write succeeds, so a failed chain is overwritten by the next one.
  QUARVEL_TRY_VOID(file_.write_all_at(scratch_, end_));
  const auto offset = static_cast<std::uint32_t>(end_);
  end_ += total;
  return offset;
}

DatResult<std::uint32_t> DatWriter::write_node(const DatDirectoryNode& node) {
  if (node.entries.size() > kDatNodeMaxEntries) {
    return std::unexpected(DatError::other(fmt::format(
        "a directory node holds at most {} entries, not {}", kDatNodeMaxEntries,
        node.entries.size())));
  }
  return write_chain(node.encode());
}

DatResult<void> DatWriter::add(std::uint32_t id, std::span<const std::uint8_t> data,
                               bool compress, std::uint32_t timestamp, std::uint32_t version) {
  // The id is registered only after its chain is written, so a refused or failed add can be
  // repeated.
  if (ids_.contains(id)) return std::unexpected(DatError::DuplicateId{id});
  std::vector<std::uint8_t> packed;
  std::span<const std::uint8_t> stored = data;
  if (compress) {
    QUARVEL_TRY(packed, compress_lrs(data));
    stored = packed;
  }
  if (stored.size() > kMaxDatabaseSize) {
    return std::unexpected(DatError::other(
        fmt::format("file {:08X} of {} stored bytes is too large", id, stored.size())));
  }
  QUARVEL_TRY(const std::uint32_t offset, write_chain(stored));
  ids_.insert(id);
  entries_.push_back(DatFileEntry{
      .bit_flags = compress ? kDatFlagCompressed : 0,
      .id = id,
      .offset = offset,
      .size = static_cast<std::uint32_t>(stored.size()),
      .timestamp = timestamp,
      .version = version,
  });
  return {};
}

DatResult<std::uint32_t> DatWriter::write_tree(std::span<const DatFileEntry> entries,
                                               std::size_t height) {
  DatDirectoryNode node;
  // The children stay zero, which the reader takes as a leaf.
  if (height <= 1 || entries.size() <= kDatNodeMaxEntries) {
    node.entries.assign(entries.begin(), entries.end());
    return write_node(node);
  }
  // k children of height - 1 and k - 1 separators between them; the entries are
  // shared out evenly so the tree stays balanced.
  const std::uint64_t child_capacity = subtree_capacity(height - 1);
  const std::uint64_t n = entries.size();
  // k is the ceiling of (n+1)/(capacity+1). For 100 entries at height 2, that is (100+1+61)/62 = 2
  // children of 50 and 49 entries, with one separator between them. Clamping to at least 2 makes
  // an inner node split.
  std::uint64_t k = (n + 1 + child_capacity) / (child_capacity + 1);
  k = std::clamp<std::uint64_t>(k, 2, kDatNodeChildren);
  const std::uint64_t in_children = n - (k - 1);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    // The first in_children % k children take one extra entry.
    const std::size_t count = static_cast<std::size_t>(in_children / k + (i < in_children % k));
    QUARVEL_TRY(node.children[i], write_tree(entries.subspan(at, count), height - 1));
    at += count;
    // The separator lies between its neighbours in id order, giving N entries and N + 1 children
    // as read_node expects.
    if (i + 1 < k) node.entries.push_back(entries[at++]);
  }
  return write_node(node);
}

DatResult<DatHeader> DatWriter::finish() && {
  std::vector<DatFileEntry> sorted = entries_;
  std::sort(sorted.begin(), sorted.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  std::uint32_t root = 0;
  if (!sorted.empty()) {
    std::size_t height = 1;
    while (subtree_capacity(height) < sorted.size()) ++height;
    QUARVEL_TRY(root, write_tree(sorted, height));
  }
  // An empty database keeps root 0, where read_node stops at once.
  return std::move(*this).finish_with_root(root);
}

DatResult<DatHeader> DatWriter::finish_with_root(std::uint32_t root_offset) && {
  header_.root_offset = root_offset;
  // end_ fits in 32 bits because write_chain keeps it within kMaxDatabaseSize; the header replaces
  // the zeros written by create.
  header_.file_size = static_cast<std::uint32_t>(end_);
  common::BinWriter w;
  header_.encode(w);
  QUARVEL_TRY_VOID(file_.write_all_at(w.buffer(), kDatHeaderOffset));
  QUARVEL_TRY_VOID(file_.close());
  return header_;
}

}  // namespace quarvel::dat
