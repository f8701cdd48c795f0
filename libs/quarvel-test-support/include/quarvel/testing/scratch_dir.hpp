#pragma once
// A uniquely named directory under the system's temporary directory, removed with
// its contents when the value is destroyed.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace quarvel::common {

class ScratchDir {
 public:
  /// Creates the directory; an empty path() means creation failed.
  explicit ScratchDir(std::string_view prefix = "quarvel") {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
#ifdef _WIN32
    // No mkdtemp: a random name, created only if new.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = base / (std::string(prefix) + "-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, ec) && !ec) path_ = candidate;
    }
#else
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~ScratchDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  void remove() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      path_.clear();
    }
  }
  std::filesystem::path path_;
};

}  // namespace quarvel::common
