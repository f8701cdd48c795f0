// DatDatabase: header, directory load and block-chain reads.

#include "quarvel/dat/dat_database.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "quarvel/common/bytes.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/dat/lrs.hpp"

namespace quarvel::dat {

namespace {

template <class T>
common::BinResult<T> field(common::BinResult<T> result, std::string_view name,
                           std::string_view record) {
  return annotate(std::move(result), name, record);
}

// The blocks of one file are normally laid out one after another, so instead of one
// read per block the reader fetches a window of the chain's expected extent and walks
// the links inside it, reading again only when a link leaves the window. The result
// is the same as reading each link and payload where it lies: the window never reaches
// past the length measured at open, and a request beyond it is read exactly (and fails
// at the end of the file as a per-block read would).
class ChainWindow {
 public:
  static constexpr std::size_t kMaxReadAhead = 4u << 20;

  ChainWindow(const common::File& file, std::uint64_t file_len)
      : file_(file), file_len_(file_len) {}

  // `len` bytes at `start`, with up to `ahead` more fetched when a read is needed.
  std::expected<const std::uint8_t*, common::IoError> fetch(std::uint64_t start, std::size_t len,
                                                    std::uint64_t ahead) {
    if (start >= start_ && start - start_ <= size_ && size_ - (start - start_) >= len) {
      return buf_.get() + (start - start_);
    }
    std::uint64_t want = std::min<std::uint64_t>(ahead, kMaxReadAhead);
    want = std::min<std::uint64_t>(want, start < file_len_ ? file_len_ - start : 0);
    std::size_t n = std::max<std::size_t>(len, static_cast<std::size_t>(want));
    if (n > capacity_) {
      buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      capacity_ = n;
    }
    size_ = 0;
    auto read = file_.read_exact_at(std::span(buf_.get(), n), start);
    if (!read && n > len) {
      // The file may have shrunk since it was measured: the read-ahead must not fail a
      // request that a read of its own size would satisfy.
      read = file_.read_exact_at(std::span(buf_.get(), len), start);
      if (read) n = len;
    }
    if (!read) return std::unexpected(std::move(read).error());
    start_ = start;
    size_ = n;
    return buf_.get();
  }

  // Copies `out.size()` bytes at `start` into `out`, from the window when it holds them.
  std::expected<void, common::IoError> copy(std::uint64_t start, std::span<std::uint8_t> out) {
    if (start >= start_ && start - start_ <= size_ && size_ - (start - start_) >= out.size()) {
      std::memcpy(out.data(), buf_.get() + (start - start_), out.size());
      return {};
    }
    return file_.read_exact_at(out, start);
  }

 private:
  const common::File& file_;
  std::uint64_t file_len_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0;
  std::uint64_t start_ = 0;
  std::size_t size_ = 0;
};

// Remembers the blocks of one chain. Chains written in order only move forward, which
// costs one comparison per block; the first backward link switches to a hash set.
class ChainGuard {
 public:
  bool first_visit(std::uint32_t block) {
    if (set_.empty()) {
      if (seen_.empty() || block > seen_.back()) {
        seen_.push_back(block);
        return true;
      }
      set_.insert(seen_.begin(), seen_.end());
    }
    return set_.insert(block).second;
  }

 private:
  std::vector<std::uint32_t> seen_;
  std::unordered_set<std::uint32_t> set_;
};

// The header's leading 32-bit fields in file order, for reading and writing alike.
struct HeaderField {
  std::string_view name;
  std::uint32_t DatHeader::*member;
};
constexpr HeaderField kHeaderLeadingFields[] = {
    {"magic", &DatHeader::magic},
    {"block_size", &DatHeader::block_size},
    {"file_size", &DatHeader::file_size},
    {"dataset", &DatHeader::dataset},
    {"subset", &DatHeader::subset},
    {"free_head", &DatHeader::free_head},
    {"free_tail", &DatHeader::free_tail},
    {"free_count", &DatHeader::free_count},
    {"root_offset", &DatHeader::root_offset},
    {"new_lru", &DatHeader::new_lru},
    {"old_lru", &DatHeader::old_lru},
    {"use_lru", &DatHeader::use_lru},
    {"master_map_id", &DatHeader::master_map_id},
    {"engine_version", &DatHeader::engine_version},
    {"game_version", &DatHeader::game_version},
};

}  // namespace

void DatHeader::encode(common::BinWriter& w) const {
  for (const auto& f : kHeaderLeadingFields) w.u32(this->*f.member);
  std::array<std::uint8_t, 16> version{};
  std::copy_n(version_string.begin(), std::min<std::size_t>(16, version_string.size()),
              version.begin());
  w.bytes(version);
  w.u32(version_minor);
}

common::BinResult<DatHeader> DatHeader::decode(common::BinReader& r) {
  return r.record([](common::BinReader& r) -> common::BinResult<DatHeader> {
    constexpr std::string_view kRecord = "DatHeader";
    DatHeader h;
    for (const auto& f : kHeaderLeadingFields) {
      QUARVEL_TRY(h.*f.member, field(r.u32(), f.name, kRecord));
    }
    QUARVEL_TRY(auto version, field(r.array<16>(), "version_string", kRecord));
    h.version_string.assign(version.begin(), version.end());
    QUARVEL_TRY(h.version_minor, field(r.u32(), "version_minor", kRecord));
    return h;
  });
}

void DatFileEntry::encode(common::BinWriter& w) const {
  w.u32(bit_flags);
  w.u32(id);
  w.u32(offset);
  w.u32(size);
  w.u32(timestamp);
  w.u32(version);
}

common::BinResult<DatFileEntry> DatFileEntry::decode(common::BinReader& r) {
  return r.record([](common::BinReader& r) -> common::BinResult<DatFileEntry> {
    constexpr std::string_view kRecord = "DatFileEntry";
    DatFileEntry e;
    QUARVEL_TRY(e.bit_flags, field(r.u32(), "bit_flags", kRecord));
    QUARVEL_TRY(e.id, field(r.u32(), "id", kRecord));
    QUARVEL_TRY(e.offset, field(r.u32(), "offset", kRecord));
    QUARVEL_TRY(e.size, field(r.u32(), "size", kRecord));
    QUARVEL_TRY(e.timestamp, field(r.u32(), "timestamp", kRecord));
    QUARVEL_TRY(e.version, field(r.u32(), "version", kRecord));
    return e;
  });
}

DatResult<DatDatabase> DatDatabase::create(const std::filesystem::path& path) {
  auto opened = common::File::open_read(path);
  if (!opened) return std::unexpected(DatError::PathError{path, std::move(opened).error()});
  common::File file = std::move(*opened);
  QUARVEL_TRY(const std::uint64_t len, file.length());
  QUARVEL_TRY_VOID(file.seek(kDatHeaderOffset));

  // Read what there is of the header; a short file then fails in the decoder, which
  // names the first field that is missing.
  const std::size_t available =
      len > kDatHeaderOffset
          ? static_cast<std::size_t>(std::min<std::uint64_t>(kDatHeaderSize, len - kDatHeaderOffset))
          : 0;
  std::array<std::uint8_t, kDatHeaderSize> raw{};
  QUARVEL_TRY_VOID(file.read_exact_at(std::span(raw.data(), available), kDatHeaderOffset));
  common::BinReader r(std::span<const std::uint8_t>(raw.data(), available));
  QUARVEL_TRY(DatHeader header, DatHeader::decode(r));

  DatDatabase db(std::move(file), len, std::move(header));
  QUARVEL_TRY_VOID(db.read_directory());
  return db;
}

struct DatDatabase::DirectoryWalk {
  std::unordered_set<std::uint32_t> visited;
  // Nodes do not share blocks, so a directory cannot have more nodes than the file
  // has blocks.
  std::size_t max_nodes = 0;
};

DatResult<void> DatDatabase::read_directory() {
  DirectoryWalk walk;
  walk.max_nodes =
      header_.block_size == 0 ? 1 : static_cast<std::size_t>(file_len_ / header_.block_size) + 1;
  return read_node(header_.root_offset, walk, 1);
}

DatResult<void> DatDatabase::read_node(std::uint32_t offset, DirectoryWalk& walk,
                                       std::size_t depth) {
  if (offset == 0) return {};
  if (depth > kDatMaxDirectoryDepth) {
    return std::unexpected(DatError::corruption(fmt::format(
        "directory deeper than {} levels at node offset {}", kDatMaxDirectoryDepth, offset)));
  }
  if (!walk.visited.insert(offset).second) {
    return std::unexpected(
        DatError::corruption(fmt::format("directory node at offset {} is reached twice", offset)));
  }
  if (walk.visited.size() > walk.max_nodes) {
    return std::unexpected(DatError::corruption(fmt::format(
        "directory has more nodes than the database has blocks (at node offset {})", offset)));
  }

  QUARVEL_TRY(const auto node, read_file_data(offset, kDatNodeSize));
  common::BinReader r(node);
  std::array<std::uint32_t, kDatNodeChildren> children{};
  for (auto& child : children) {
    QUARVEL_TRY(child, r.u32());
  }
  QUARVEL_TRY(const std::uint32_t entry_count, r.u32());
  // Each entry goes into the map as soon as it is decoded, so a later duplicate id
  // (in this node or in a node visited later) replaces an earlier one.
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    QUARVEL_TRY(const DatFileEntry entry, DatFileEntry::decode(r));
    files_.insert_or_assign(entry.id, entry);
  }
  if (children[0] == 0) return {};  // a leaf

  // An inner node with N entries has N + 1 children.
  const std::size_t last = std::min<std::size_t>(entry_count, kDatNodeChildren - 1);
  for (std::size_t i = 0; i <= last; ++i) {
    QUARVEL_TRY_VOID(read_node(children[i], walk, depth + 1));
  }
  return {};
}

DatResult<std::vector<std::uint8_t>> DatDatabase::read_file_data(std::uint32_t offset,
                                                                 std::uint32_t size) const {
  if (size == 0) return std::vector<std::uint8_t>{};
  const std::uint32_t block_size = header_.block_size;
  if (block_size <= kDatBlockLinkSize) {
    // No payload per block: a chain would be followed link by link without ever
    // gathering a byte.
    return std::unexpected(DatError::corruption(
        fmt::format("block size {} leaves no room for data in a block", block_size)));
  }
  if (size > file_len_) {
    return std::unexpected(DatError::corruption(
        fmt::format("file at offset {} claims {} stored bytes but the database holds only {}",
                    offset, size, file_len_)));
  }
  const std::uint32_t payload = block_size - kDatBlockLinkSize;

  std::vector<std::uint8_t> out(size);
  ChainWindow window(file_, file_len_);
  ChainGuard guard;
  std::size_t done = 0;
  std::uint32_t block = offset;
  while (true) {
    if (!guard.first_visit(block)) {
      return std::unexpected(DatError::corruption(fmt::format(
          "block chain of the file at offset {} comes back to block {}", offset, block)));
    }
    const std::size_t missing = size - done;
    const std::size_t chunk = std::min<std::size_t>(missing, payload);
    // The rest of the chain spans about this many bytes when laid out in order.
    const std::uint64_t ahead =
        (static_cast<std::uint64_t>(missing) + payload - 1) / payload * block_size;
    QUARVEL_TRY(const std::uint8_t* p, window.fetch(block, kDatBlockLinkSize + chunk, ahead));
    const std::uint32_t link = common::load_u32_le(p);
    if (link == 0) {
      // The last block supplies every byte still missing, however many.
      if (missing == chunk) {
        std::memcpy(out.data() + done, p + kDatBlockLinkSize, chunk);
      } else {
        QUARVEL_TRY_VOID(window.copy(std::uint64_t{block} + kDatBlockLinkSize,
                                     std::span(out).subspan(done)));
      }
      return out;
    }
    std::memcpy(out.data() + done, p + kDatBlockLinkSize, chunk);
    done += chunk;
    // Complete: the link of the last used block is not followed, whatever it holds.
    if (done == size) return out;
    block = link;
  }
}

DatResult<std::vector<std::uint8_t>> DatDatabase::get_file(std::uint32_t id) const {
  const auto it = files_.find(id);
  if (it == files_.end()) return std::unexpected(DatError::not_found(id));
  QUARVEL_TRY(auto stored, read_file_data(it->second.offset, it->second.size));
  if (it->second.is_compressed()) return decompress_lrs(stored);
  return stored;
}

}  // namespace quarvel::dat
