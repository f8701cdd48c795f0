/*
 * Encodes and decodes a binary bundle of changed files. The layout is an 8-byte header (magic, a
 * version byte at offset 4, three zero bytes), a file count, then each file's path, size and
 * SHA-256, then every file's bytes back to back in listing order, then a closing magic.
 * encode_changed_files aborts the process on a bad or repeated path, treating both as caller
 * errors. read_changed_files reports each defect in its input as a ChangedFilesError naming the
 * offset. It checks the whole listing against the remaining length before it hashes any file data.
 */
#include "quarvel/manifest/changed_files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "quarvel/common/binary.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/pack_index.hpp"

namespace quarvel::manifest {
namespace {

[[noreturn]] void changed_files_broken(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::unexpected<ChangedFilesError> bad(std::string_view why, std::size_t at) {
  return std::unexpected(ChangedFilesError{fmt::format("changed files: {} at offset {}", why, at)});
}

}  // namespace

// A path is one or more parts split on '/', each non-empty and neither "." nor "..", with no
// control byte, DEL or backslash. An empty part rejects a leading, trailing or doubled slash:
// "a/b" passes, while "/a", "a/" and "a//b" fail.
bool changed_file_path_ok(std::string_view path) {
  if (path.empty() || path.size() > kMaxChangedFilePath) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // With no slash left, the count is npos, which substr clamps to the rest of the string.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F || c == '\\') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The name uses only the first kShortDigestSize bytes of the digest, as lowercase hex.
std::string changed_files_path(const Sha256Digest& digest) {
  return fmt::format("{}/changed-{}.bin", kPackDir, hex_lower(std::span(digest.data(), kShortDigestSize)));
}

std::vector<std::uint8_t> encode_changed_files(std::span<const ChangedFile> files) {
  std::vector<std::uint8_t> out(kChangedFilesMagic.begin(), kChangedFilesMagic.end());
  out.push_back(kChangedFilesVersion);
  // These three zero bytes pad the header to 8 bytes, so the reader starts its cursor at offset 8.
  out.insert(out.end(), 3, 0);
  write_uleb128(out, files.size());
  // The views point into the callers' paths, which outlive this loop.
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    if (!changed_file_path_ok(f.path)) changed_files_broken("a changed file's path is a relative tree path");
    if (!seen.insert(f.path).second) changed_files_broken("changed files' paths are unique");
    write_uleb128(out, f.path.size());
    out.insert(out.end(), f.path.begin(), f.path.end());
    write_uleb128(out, f.bytes.size());
    const Sha256Digest digest = sha256(f.bytes);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  // Data goes after the whole listing, in the same order, so the reader can size-check everything
  // first.
  for (const auto& f : files) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  out.insert(out.end(), kChangedFilesTrailingMagic.begin(), kChangedFilesTrailingMagic.end());
  return out;
}

std::expected<std::vector<ChangedFile>, ChangedFilesError> read_changed_files(std::span<const std::uint8_t> bytes) {
  // This is the 8-byte header plus the 4-byte trailing magic, the least a valid file can hold.
  constexpr std::size_t kFixed = 8 + 4;
  if (bytes.size() < kFixed) return bad("truncated", bytes.size());
  if (!std::equal(kChangedFilesMagic.begin(), kChangedFilesMagic.end(), bytes.begin())) return bad("bad magic", 0);
  if (bytes[4] != kChangedFilesVersion) {
    return bad(fmt::format("unsupported version {} (this build reads {})", bytes[4], kChangedFilesVersion), 4);
  }
  if (!std::equal(kChangedFilesTrailingMagic.begin(), kChangedFilesTrailingMagic.end(), bytes.end() - 4)) {
    return bad("bad trailing magic (truncated or corrupted)", bytes.size() - 4);
  }
  // The cursor excludes the trailing magic, so remaining() later counts only listing and file
  // bytes.
  common::BinReader r(bytes.subspan(0, bytes.size() - 4), 8);
  auto uleb = [&](std::string_view field) -> std::expected<std::uint64_t, ChangedFilesError> {
    std::size_t pos = r.position();
    const std::size_t at = pos;
    auto v = read_uleb128(r.data(), pos);
    if (!v) return bad(fmt::format("{} does not read", field), at);
    r.set_position(pos);
    return *v;
  };
  auto count = uleb("file count");
  if (!count) return std::unexpected(count.error());
  struct Listed {
    std::string path;
    std::uint64_t size;
    Sha256Digest digest;
    std::size_t at;
  };
  std::vector<Listed> listed;
  std::set<std::string> seen;
  std::uint64_t data = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::size_t at = r.position();
    auto length = uleb("path length");
    if (!length) return std::unexpected(length.error());
    if (*length == 0 || *length > kMaxChangedFilePath) {
      return bad(fmt::format("path length {} is not 1 to {}", *length, kMaxChangedFilePath), at);
    }
    auto path_bytes = r.bytes(static_cast<std::size_t>(*length));
    if (!path_bytes) return bad("path does not read", r.position());
    std::string path(path_bytes->begin(), path_bytes->end());
    if (!changed_file_path_ok(path)) return bad(fmt::format("{} is not a path in the tree", common::quoted_form(path)), at);
    if (!seen.insert(path).second) return bad(fmt::format("{} is listed twice", common::quoted_form(path)), at);
    auto size = uleb("file size");
    if (!size) return std::unexpected(size.error());
    auto digest = r.array<kSha256Size>();
    if (!digest) return bad("digest does not read", r.position());
    // The files' bytes follow the listing: none can be longer than what is left.
    if (*size > r.remaining() || data > r.remaining() - *size) {
      return bad(fmt::format("{} runs past the end", common::quoted_form(path)), at);
    }
    data += *size;
    listed.push_back(Listed{std::move(path), *size, *digest, at});
  }
  // remaining() now counts the bytes after the listing, and it must equal the sum of the sizes
  // exactly: no gap and no tail.
  if (data != r.remaining()) {
    return bad(fmt::format("{} bytes of files where the listing names {}", r.remaining(), data), r.position());
  }
  std::vector<ChangedFile> out;
  out.reserve(listed.size());
  for (auto& l : listed) {
    const auto file = r.bytes(static_cast<std::size_t>(l.size));  // counted above: it reads
    // Each slice is hashed and compared before it is kept, so one bad file fails the whole read.
    if (!file || sha256(*file) != l.digest) {
      return bad(fmt::format("{} does not match its digest", common::quoted_form(l.path)), l.at);
    }
    out.push_back(ChangedFile{std::move(l.path), *file});
  }
  return out;
}

}  // namespace quarvel::manifest
