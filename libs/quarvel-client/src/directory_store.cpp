#include "quarvel/client/store.hpp"
#include "quarvel/client/s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "quarvel/common/io_error.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {
namespace {

// Large enough that a shard costs few reads, small enough to stay in cache while hashed.
constexpr std::size_t kReadBuffer = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class DirectoryFetcher final : public Store {
 public:
  explicit DirectoryFetcher(std::filesystem::path root) : root_(std::move(root)) {}

  std::string location(std::string_view rel) const override {
    return (root_ / std::filesystem::path(rel)).string();
  }

  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return root_ / std::filesystem::path(rel);
  }

  std::vector<std::pair<dev_t, ino_t>> files_read() const override { return files_read_; }

  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    std::vector<std::uint8_t> out;
    auto length = read(rel, max_size, [&](std::span<const std::uint8_t> chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    }, /*reserve=*/&out);
    if (!length) return std::unexpected(length.error());
    return out;
  }

  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    return read(rel, ~std::uint64_t{0}, sink, nullptr);
  }

  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    if (unsafe_relative_path(rel)) return std::nullopt;
    struct stat st;
    if (::lstat(location(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<void, ClientError> put(std::string_view rel, std::span<const std::uint8_t> bytes,
                                       bool keep_existing) override {
    if (auto refused = check_writable(rel); !refused) return refused;
    if (keep_existing && size_of(rel) == bytes.size()) return {};
    const std::filesystem::path path = location(rel);
    if (auto made = make_parent(rel, path); !made) return made;
    // Stale temporaries are cleared once per directory (make_parent), not once per file.
    if (auto published = common::publish_file(path, bytes, {.remove_stale = false}); !published) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, published.error().to_string()));
    }
    return {};
  }

  bool holds_links() const override { return true; }

  std::expected<void, ClientError> put_link(std::string_view rel, std::string_view target) override {
    if (auto refused = check_writable(rel); !refused) return refused;
    const std::filesystem::path path = location(rel);
    char held[256];
    const ssize_t len = ::readlink(path.c_str(), held, sizeof held);
    if (len >= 0 && std::string_view(held, static_cast<std::size_t>(len)) == target) return {};
    if (auto made = make_parent(rel, path); !made) return made;
    if (auto linked = common::publish_symlink_at(AT_FDCWD, path, std::string(target)); !linked) {
      return std::unexpected(error(ClientError::Kind::Failed, rel,
                                   fmt::format("symbolic link to {}: {}", common::quoted_form(target),
                                               linked.error().to_string())));
    }
    return {};
  }

 private:
  ClientError error(ClientError::Kind kind, std::string_view rel, std::string_view what) const {
    return ClientError{kind, fmt::format("{}: {}", common::quoted_form(location(rel)), what)};
  }
  ClientError os_error(std::string_view rel, int code) const {
    return error(code == ENOENT ? ClientError::Kind::NotFound : ClientError::Kind::Failed, rel,
                 common::IoError::from_errno(code).to_string());
  }

  // One open, one fstat, one read per buffer (the known length needs no closing read of
  // 0 bytes), one close; sequential read-ahead is requested for anything past one buffer.
  std::expected<std::uint64_t, ClientError> read(std::string_view rel, std::uint64_t max_size,
                                                 const ChunkSink& sink,
                                                 std::vector<std::uint8_t>* reserve) {
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, *reason));
    }
    const std::string path = location(rel);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(os_error(rel, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(rel, errno));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, "not a regular file"));
    }
    files_read_.emplace_back(st.st_dev, st.st_ino);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_size) {
      return std::unexpected(error(ClientError::Kind::TooLarge, rel,
                                   fmt::format("{} bytes, more than the {} allowed", size, max_size)));
    }
    if (reserve) reserve->reserve(size);
    if (size > kReadBuffer) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    std::uint64_t done = 0;
    while (done < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, size - done));
      const ssize_t n = ::read(fd.get(), buffer_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(rel, errno));
      }
      if (n == 0) {
        return std::unexpected(error(ClientError::Kind::Failed, rel,
                                     common::IoError::unexpected_eof().to_string()));
      }
      sink(std::span(buffer_.data(), static_cast<std::size_t>(n)));
      done += static_cast<std::uint64_t>(n);
    }
    return done;
  }

  std::expected<void, ClientError> check_writable(std::string_view rel) const {
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, *reason));
    }
    return {};
  }

  // Creates the directory `path` goes in, with its parents, and, the first time it is
  // written to, removes the temporaries killed runs left there.
  std::expected<void, ClientError> make_parent(std::string_view rel, const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    if (prepared_dirs_.contains(dir.native())) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(ClientError{
          ClientError::Kind::Failed,
          fmt::format("{}: create directory {}: {}", common::quoted_form(location(rel)),
                      common::quoted_form(dir.string()), common::IoError::from_errno(ec.value()).to_string())});
    }
    const auto owns = [](std::string_view) { return true; };
    common::remove_stale_temporaries(dir, owns);
    common::remove_stale_link_temporaries(dir, owns);
    prepared_dirs_.insert(dir.native());
    return {};
  }

  std::filesystem::path root_;
  std::set<std::string> prepared_dirs_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::pair<dev_t, ino_t>> files_read_;
};

}  // namespace

std::optional<std::string> unsafe_relative_path(std::string_view rel) {
  if (rel.empty()) return "empty path";
  if (rel.front() == '/') return "absolute path refused";
  for (char c : rel) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "control character in path";
    if (c == '\\') return "backslash in path";
  }
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty()) return "empty path component";
    if (part == "." || part == "..") return "dot component in path refused";
    start = end + 1;
  }
  return std::nullopt;
}

void Store::fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                       const FetchDone& on_done) {
  (void)parallel;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    on_done(i, fetch(requests[i].rel, requests[i].max_size));
  }
}

std::expected<void, ClientError> Store::put(std::string_view rel, std::span<const std::uint8_t>,
                                            bool) {
  return std::unexpected(ClientError{ClientError::Kind::Failed,
                                     fmt::format("{}: this store cannot be written",
                                                 common::quoted_form(location(rel)))});
}

void Store::put_many(std::span<const PutRequest> requests, std::size_t, const PutDone& on_done) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    on_done(i, put(requests[i].rel, requests[i].bytes, /*keep_existing=*/false));
  }
}

std::expected<void, ClientError> Store::put_link(std::string_view rel, std::string_view) {
  return std::unexpected(ClientError{ClientError::Kind::Failed,
                                     fmt::format("{}: this store cannot be written",
                                                 common::quoted_form(location(rel)))});
}

std::unique_ptr<Store> make_directory_store(std::filesystem::path root) {
  return std::make_unique<DirectoryFetcher>(std::move(root));
}

std::expected<std::unique_ptr<Store>, ClientError> open_store(std::string_view dist,
                                                              std::string_view s3_endpoint,
                                                              const HttpOptions& http) {
  if (dist.starts_with("http://") || dist.starts_with("https://")) {
    return make_http_store(std::string(dist), http);
  }
  if (is_s3_url(dist)) {
    std::string why;
    const auto location = parse_s3_url(dist, &why);
    if (!location) {
      return std::unexpected(ClientError{ClientError::Kind::Failed,
                                         fmt::format("{}: {}", common::quoted_form(dist), why)});
    }
    auto config = s3_config_from_environment(s3_endpoint);
    if (!config) return std::unexpected(config.error());
    auto store = make_s3_store(*location, std::move(*config), http);
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<Store>(std::move(*store));
  }
  return make_directory_store(std::filesystem::path(dist));
}

}  // namespace quarvel::client
