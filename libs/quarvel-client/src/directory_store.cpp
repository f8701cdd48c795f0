#include "quarvel/client/store.hpp"
#include "quarvel/client/s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quarvel/common/io_error.hpp"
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

  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override {
    return read(rel, max_size, sink, nullptr);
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

  std::filesystem::path root_;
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

std::expected<std::uint64_t, ClientError> Store::stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                                const ChunkSink& sink) {
  std::uint64_t passed = 0;
  bool over = false;
  auto length = stream(rel, [&](std::span<const std::uint8_t> chunk) {
    if (over || chunk.size() > max_size - passed) {
      over = true;
      return;
    }
    passed += chunk.size();
    sink(chunk);
  });
  if (!length) return length;
  if (over) {
    return std::unexpected(ClientError{ClientError::Kind::TooLarge,
                                       fmt::format("{}: more than the {} bytes allowed",
                                                   common::quoted_form(location(rel)), max_size)});
  }
  return passed;
}

void Store::fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                       const FetchDone& on_done) {
  (void)parallel;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    on_done(i, fetch(requests[i].rel, requests[i].max_size));
  }
}

void Store::fetch_fed(FetchFeed& feed, std::size_t parallel) {
  (void)parallel;
  while (!feed.ending()) {
    if (auto item = feed.next()) {
      feed.done(item->token, fetch(item->request.rel, item->request.max_size));
    } else {
      feed.wait(std::chrono::milliseconds(1000));
    }
  }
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
