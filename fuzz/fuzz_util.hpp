#pragma once
// Helpers shared by the fuzz targets.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::fuzz {

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A file path private to this process (and target), reused by every input: targets whose
/// reader or writer works on a path use it for each input. Removed when the process exits
/// normally.
inline const std::filesystem::path& scratch_path(std::string_view target) {
  struct Scratch {
    std::filesystem::path path;
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  static const Scratch scratch{std::filesystem::temp_directory_path() /
                               ("quarvel-fuzz-" + std::string(target) + "-" +
                                std::to_string(::getpid()))};
  return scratch.path;
}

/// Aborts when a property does not hold; libFuzzer reports it as a crash with the input.
inline void check(bool property) {
  if (!property) __builtin_trap();
}

}  // namespace quarvel::fuzz
