#include "quarvel/common/file.hpp"

namespace quarvel::common {

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  // Read until end of file rather than trusting the reported length, so a file
  // that changes size while it is read gives what was there, never a short buffer.
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    auto n = file->read_some(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.insert(out.end(), chunk, chunk + *n);
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> data) {
  auto file = File::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(data); !w) return w;
  return file->close();
}

}  // namespace quarvel::common
