/*
 * Writes a tree to a destination, either a local directory or an S3 bucket chosen by
 * `open_store_writer`. The directory writer reads through the client's directory store and writes
 * files and symbolic links through directory descriptors held open in `dirs_`, at most
 * `kMaxOpenDirs` at a time. When that limit is reached, every descriptor is closed at once. The
 * first time an existing directory is opened, temporaries left by earlier runs are removed from
 * it. `put_many` and `put_links` go through `in_parallel`, which opens directories on the calling
 * thread, writes on up to four threads, then reports each result in order; when it declines, the
 * base class's one-by-one versions run instead. The base `put_streamed` spools a record through an
 * unlinked temporary file and hands it to `put`.
 */
#include "quarvel/publish/store_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "quarvel/client/s3.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/publish/s3_writer.hpp"
#include "parallel_for.hpp"
#include "read_through.hpp"

namespace quarvel::publish {
namespace {

// A directory: read through the client's directory store, written here.
class DirectoryWriter final : public ReadThrough<StoreWriter> {
 public:
  explicit DirectoryWriter(std::filesystem::path root)
      : ReadThrough(client::make_directory_store(std::move(root))) {}
  // Closes every descriptor still held.
  ~DirectoryWriter() override { close_dirs(); }
  // Copying is deleted because a copy would close the same descriptors again.
  DirectoryWriter(const DirectoryWriter&) = delete;
  DirectoryWriter& operator=(const DirectoryWriter&) = delete;

  // ---- writing ----
  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    // Unsafe paths have no size. lstat does not follow a symbolic link, so only a regular file
    // there counts.
    if (client::unsafe_relative_path(rel)) return std::nullopt;
    struct stat st;
    if (::lstat(location(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<void, ClientError> put(std::string_view rel, std::span<const std::uint8_t> bytes,
                                       bool keep_existing) override {
    if (auto refused = check_writable(rel); !refused) return refused;
    // With `keep_existing`, an existing regular file of the same size is left as it is; its
    // contents are not compared.
    if (keep_existing && size_of(rel) == bytes.size()) return {};
    auto dir = open_parent(rel);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Stale temporaries are cleared once per directory (open_parent), not once per file.
    if (auto published = common::publish_file_at((*dir)->fd, file_name(rel), bytes, {.remove_stale = false});
        !published) {
      return std::unexpected(error(rel, published.error().to_string()));
    }
    return {};
  }

  // On a few threads: most of the time of a file goes to the kernel creating it, and
  // files of different directories are created side by side.
  void put_many(std::span<const PutRequest> requests, std::size_t parallel, const PutDone& on_done) override {
    // `rel_of` yields each request's path, which `in_parallel` uses to open the directories before
    // any thread starts.
    const bool done = in_parallel(
        requests.size(), parallel, [&](std::size_t i) { return std::string_view(requests[i].rel); },
        [&](std::size_t i, const Directory& dir) -> std::expected<void, ClientError> {
          if (auto published =
                  common::publish_file_at(dir.fd, file_name(requests[i].rel), requests[i].bytes, {.remove_stale = false});
              !published) {
            return std::unexpected(error(requests[i].rel, published.error().to_string()));
          }
          return {};
        },
        on_done);
    // in_parallel declines before doing anything, so the serial fallback runs no request twice.
    if (!done) StoreWriter::put_many(requests, parallel, on_done);
  }

  void put_links(std::span<const LinkRequest> requests, std::size_t parallel, const PutDone& on_done) override {
    const bool done = in_parallel(
        requests.size(), parallel, [&](std::size_t i) { return requests[i].rel; },
        [&](std::size_t i, const Directory& dir) { return link_in(dir, requests[i].rel, requests[i].target); },
        on_done);
    if (!done) StoreWriter::put_links(requests, parallel, on_done);
  }

  std::expected<void, ClientError> put_streamed(client::Store& from, const client::RecordLocation& at) override {
    if (auto refused = check_writable(at.rel); !refused) return refused;
    const std::filesystem::path path = location(at.rel);
    // Opened only so the directory exists; the record is then written by its full path.
    if (auto dir = open_parent(at.rel); !dir) return std::unexpected(std::move(dir.error()));
    return client::fetch_record_to_file(from, at, path);
  }

  bool holds_links() const override { return true; }

  // The same steps as one request of put_links, made through the held directory descriptor.
  std::expected<void, ClientError> put_link(std::string_view rel, std::string_view target) override {
    if (auto refused = check_writable(rel); !refused) return refused;
    auto dir = open_parent(rel);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return link_in(**dir, rel, target);
  }

  // Removes symbolic links directly in `dir` whose names are not in `keep`. Regular files and
  // subdirectories are untouched. An unsafe path does nothing, and an iteration error ends the
  // loop quietly.
  void remove_links_except(std::string_view dir, const std::set<std::string>& keep) override {
    if (client::unsafe_relative_path(dir)) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(location(dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      // An entry whose type cannot be read counts as not a link and is kept.
      if (!it->is_symlink(kind) || keep.contains(it->path().filename().string())) continue;
      (void)common::remove_file(it->path());
    }
  }

 private:
  struct Directory {
    // Opened O_PATH: good for creating names relative to it, not for reading.
    int fd = -1;  // O_PATH; -1 once closed
  };

  // The link `rel` in its directory, opened.
  std::expected<void, ClientError> link_in(const Directory& dir, std::string_view rel, std::string_view target) const {
    // Names or targets with an embedded NUL skip the direct call, since c_str would cut them
    // short.
    const std::string name = file_name(rel);
    const std::string to(target);
    // Most links are new: made in one call. Where something is there already, the same
    // link is left as it is and anything else replaced in one step.
    if (name.find('\0') == std::string::npos && to.find('\0') == std::string::npos &&
        ::symlinkat(to.c_str(), dir.fd, name.c_str()) == 0) {
      return {};
    }
    // Here symlinkat has failed, most often because the name exists. A link that reads back as the
    // target is left alone.
    char held[256];
    const ssize_t len = ::readlinkat(dir.fd, name.c_str(), held, sizeof held);
    if (len >= 0 && std::string_view(held, static_cast<std::size_t>(len)) == target) return {};
    // Anything else there is replaced by publish_symlink_at.
    if (auto linked = common::publish_symlink_at(dir.fd, name, std::string(target)); !linked) {
      return std::unexpected(error(rel, fmt::format("symbolic link to {}: {}", common::quoted_form(target),
                                                    linked.error().to_string())));
    }
    return {};
  }

  // Runs `one` for each of `count` files, the directory of `rel_of(i)` made and opened
  // here first, the files on a few threads; then every result to `on_done` in order.
  // False, having done nothing, when one thread would do or the files span more
  // directories than are held open.
  template <typename RelOf, typename One>
  bool in_parallel(std::size_t count, std::size_t parallel, const RelOf& rel_of, const One& one,
                   const PutDone& on_done) {
    // Example: parallel 8, 100 files and 16 cores give min(8, 100, 16, 4) = 4 threads.
    // hardware_concurrency may report 0, hence the floor of 1.
    const std::size_t threads = std::min(
        {parallel, count, std::max<std::size_t>(1, std::thread::hardware_concurrency()), kMaxWriteThreads});
    if (threads <= 1) return false;
    std::set<std::string_view> distinct;
    // The views point into the callers' request paths, which outlive this call.
    for (std::size_t i = 0; i < count; ++i) distinct.insert(dir_part(rel_of(i)));
    // All needed directories must stay open while the threads run. If they cannot all fit, the
    // work is declined.
    if (distinct.size() > kMaxOpenDirs) return false;
    // Closing everything up front keeps open_parent from closing a directory opened earlier in the
    // loop below.
    if (open_count_ + distinct.size() > kMaxOpenDirs) close_dirs();
    std::vector<std::expected<const Directory*, ClientError>> dirs;
    dirs.reserve(count);
    // Directories are opened here on the calling thread, because open_parent changes `dirs_` and
    // `open_count_`. The threads only read a Directory.
    for (std::size_t i = 0; i < count; ++i) {
      if (auto refused = check_writable(rel_of(i)); !refused) {
        dirs.emplace_back(std::unexpected(std::move(refused.error())));
      } else if (auto dir = open_parent(rel_of(i))) {
        dirs.emplace_back(*dir);
      } else {
        dirs.emplace_back(std::unexpected(std::move(dir.error())));
      }
    }
    std::vector<std::expected<void, ClientError>> results(count);
    parallel_for(count, threads, [&](std::size_t i) {
      // A file whose path was refused or whose directory failed takes that error as its result,
      // and `one` is not run for it.
      results[i] = dirs[i] ? one(i, *dirs[i].value()) : std::unexpected(dirs[i].error());
    });
    // on_done runs on the calling thread, in index order, after every write has finished.
    for (std::size_t i = 0; i < count; ++i) on_done(i, std::move(results[i]));
    return true;
  }

  ClientError error(std::string_view rel, std::string_view what) const {
    return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", common::quoted_form(location(rel)), what)};
  }

  std::expected<void, ClientError> check_writable(std::string_view rel) const {
    if (auto reason = client::unsafe_relative_path(rel)) return std::unexpected(error(rel, *reason));
    return {};
  }

  // The directory part of a relative path ("" for a bare name), and its last component.
  static std::string_view dir_part(std::string_view rel) {
    // Example: "a/b/c" gives "a/b", and "c" gives "". file_name of "a/b/c" gives "c".
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  }
  static std::string file_name(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  }

  // The directory `rel` goes in, created with its parents, held open so that each file
  // is made by its name alone (no path walk per file). The first time it is written to,
  // the temporaries killed runs left there are removed.
  std::expected<Directory*, ClientError> open_parent(std::string_view rel) {
    // A known directory with an open descriptor is reused. A known one that was closed is only
    // reopened: it is not created again and not cleaned again.
    const std::string_view rel_dir = dir_part(rel);
    const auto it = dirs_.find(rel_dir);
    if (it != dirs_.end() && it->second.fd >= 0) return &it->second;
    const std::filesystem::path dir = std::filesystem::path(location(rel)).parent_path();
    auto fail = [&](const common::IoError& e) {
      return std::unexpected(ClientError{
          ClientError::Kind::Failed,
          fmt::format("{}: create directory {}: {}", common::quoted_form(location(rel)),
                      common::quoted_form(dir.string()), e.to_string())});
    };
    if (it == dirs_.end()) {
      std::error_code ec;
      const bool made = std::filesystem::create_directories(dir, ec);
      if (ec) return fail(common::IoError::from_errno(ec.value()));
      // create_directories returns false when the directory already existed. Only then can stale
      // temporaries be there, and every one found is removed.
      if (!made) {
        const auto owns = [](std::string_view) { return true; };
        common::remove_stale_temporaries(dir, owns);
        common::remove_stale_link_temporaries(dir, owns);
      }
    }
    // A bounded number held open: a tree has a few hundred directories (256 of shards).
    if (open_count_ >= kMaxOpenDirs) close_dirs();
    // A bare name has an empty parent, so the current directory is opened.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(common::IoError::last_os_error());
    ++open_count_;
    // The key is an owned copy, because `rel_dir` views the caller's string. The returned pointer
    // stays valid because std::map never moves its nodes.
    Directory& entry = dirs_[std::string(rel_dir)];
    entry = Directory{fd};
    return &entry;
  }

  // Entries stay in the map with fd -1, so a later open_parent knows the directory was already
  // created and cleaned.
  void close_dirs() {
    for (auto& [path, dir] : dirs_) {
      if (dir.fd >= 0) ::close(dir.fd);
      dir.fd = -1;
    }
    open_count_ = 0;
  }

  static constexpr std::size_t kMaxOpenDirs = 384;
  static constexpr std::size_t kMaxWriteThreads = 4;
  std::map<std::string, Directory, std::less<>> dirs_;  // every directory prepared, by relative path
  std::size_t open_count_ = 0;
};

}  // namespace

std::expected<void, ClientError> StoreWriter::put_streamed(client::Store& from, const client::RecordLocation& at) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when no temporary directory can be found.
  const std::string where = ec ? std::string("/tmp") : dir.string();
  auto local_error = [&](const common::IoError& e) {
    return std::unexpected(
        ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", common::quoted_form(where), e.to_string())});
  };
  std::string pattern = where + "/quarvel-record-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return local_error(common::IoError::last_os_error());
  ::unlink(pattern.c_str());
  common::File file = common::File::adopt(fd);
  std::optional<common::IoError> write_error;
  auto streamed = client::stream_record(from, at, [&](std::span<const std::uint8_t> chunk) {
    // After a failed write, further chunks are ignored while the stream runs out. The write error
    // is reported before any stream error.
    if (write_error) return;
    if (auto written = file.write_all(chunk); !written) write_error = written.error();
  });
  if (write_error) return local_error(*write_error);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  // mmap of length zero is invalid, so an empty record goes straight to put with no bytes.
  if (at.size == 0) return put(at.rel, {}, /*keep_existing=*/false);
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(at.size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (mapped == MAP_FAILED) return local_error(common::IoError::last_os_error());
  auto put_result = put(at.rel, std::span(static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(at.size)),
                        /*keep_existing=*/false);
  ::munmap(mapped, static_cast<std::size_t>(at.size));
  return put_result;
}

// The thread count is ignored: links are made one at a time, each result to on_done in order.
void StoreWriter::put_links(std::span<const LinkRequest> requests, std::size_t, const PutDone& on_done) {
  for (std::size_t i = 0; i < requests.size(); ++i) on_done(i, put_link(requests[i].rel, requests[i].target));
}

void StoreWriter::put_many(std::span<const PutRequest> requests, std::size_t, const PutDone& on_done) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    on_done(i, put(requests[i].rel, requests[i].bytes, /*keep_existing=*/false));
  }
}

std::unique_ptr<StoreWriter> make_directory_writer(std::filesystem::path root) {
  return std::make_unique<DirectoryWriter>(std::move(root));
}

std::expected<std::unique_ptr<StoreWriter>, ClientError> open_store_writer(std::string_view dest,
                                                                           std::string_view s3_endpoint,
                                                                           const client::HttpOptions& http) {
  if (dest.starts_with("http://") || dest.starts_with("https://")) {
    return std::unexpected(ClientError{
        ClientError::Kind::Failed,
        fmt::format("{}: mirror writes into a local directory or an s3:// bucket", common::quoted_form(dest))});
  }
  if (client::is_s3_url(dest)) {
    std::string why;
    const auto location = client::parse_s3_url(dest, &why);
    if (!location) {
      return std::unexpected(ClientError{ClientError::Kind::Failed,
                                         fmt::format("{}: {}", common::quoted_form(dest), why)});
    }
    auto config = client::s3_config_from_environment(s3_endpoint);
    if (!config) {
      // Which bucket wanted the credentials, for a user with several.
      return std::unexpected(ClientError{config.error().kind, fmt::format("{}: {}", common::quoted_form(dest),
                                                                          config.error().message)});
    }
    auto writer = make_s3_writer(*location, std::move(*config), http);
    if (!writer) return std::unexpected(writer.error());
    return std::unique_ptr<StoreWriter>(std::move(*writer));
  }
  return make_directory_writer(std::filesystem::path(dest));
}

}  // namespace quarvel::publish
