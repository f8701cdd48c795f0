/*
 * Serves a tree of files under a local directory root as a Store, and holds the Store defaults
 * other stores inherit: a size-capped stream built on `stream`, one-by-one batch fetches, ranges
 * cut out of a whole-file stream, and `open_store`, which picks an HTTP, S3 or directory store
 * from the form of the distribution string. Each relative path a caller gives goes through
 * `unsafe_relative_path` before it is joined to the root. DirectoryFetcher keeps one read buffer
 * and a list of the identities of the files it opened, and its calls share both without a lock.
 */
#include "quarvel/client/store.hpp"
#include "quarvel/client/s3.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {
namespace {

// Large enough that a shard costs few reads, small enough to stay in cache while hashed.
constexpr std::size_t kReadBuffer = 1 << 20;

class DirectoryFetcher final : public Store {
 public:
  explicit DirectoryFetcher(std::filesystem::path root) : root_(std::move(root)) {}

  std::string location(std::string_view rel) const override {
    return common::path_to_utf8(root_ / common::path_from_utf8(rel));
  }

  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return root_ / common::path_from_utf8(rel);
  }

  // Returns a copy; `read` and `read_ranges` append one identity per open, so a file read twice
  // appears twice.
  std::vector<common::FileIdentity> files_read() const override { return files_read_; }

  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    std::vector<std::uint8_t> out;
    // Passing `&out` as `reserve` lets `read` size the vector once fstat has given the length and
    // it is within `max_size`, so the appends do not reallocate.
    auto length = read(rel, max_size, [&](std::span<const std::uint8_t> chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    }, /*reserve=*/&out);
    if (!length) return std::unexpected(length.error());
    return out;
  }

  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    // An all-ones cap means the `size > max_size` test in `read` can never refuse a file.
    return read(rel, ~std::uint64_t{0}, sink, nullptr);
  }

  // Positioned reads of each range; a file of another length than the caller's is not
  // the one meant.
  RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                          const RangeDone& done) override {
    (void)parallel;
    // `parallel` is unused: requests run in order and `done` is called once for each.
    // `stats.bytes` counts only bytes handed to `sink`, so a request that fails partway still
    // counts what it delivered.
    RangeStats stats;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ++stats.requests;
      done(i, read_ranges(requests[i], [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
             stats.bytes += bytes.size();
             sink(i, offset, bytes);
           }));
    }
    return stats;
  }

  // Positioned reads serve any number of ranges of one file in one request.
  RangeSupport range_support() const override { return RangeSupport::Many; }

  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override {
    // Overrides the base version so a file over the cap is refused from its fstat size before any
    // byte is read.
    return read(rel, max_size, sink, nullptr);
  }

 private:
  ClientError error(ClientError::Kind kind, std::string_view rel, std::string_view what) const {
    return ClientError{kind, fmt::format("{}: {}", common::quoted_form(location(rel)), what)};
  }
  ClientError os_error(std::string_view rel, const common::IoError& e) const {
    // Only ENOENT becomes NotFound; every other OS error is Failed.
    return error(e.raw_os_error() == ENOENT ? ClientError::Kind::NotFound : ClientError::Kind::Failed,
                 rel, e.to_string());
  }

  // One open, one fstat, one read per buffer (the known length needs no closing read of
  // 0 bytes), one close; sequential read-ahead is requested for anything past one buffer.
  std::expected<std::uint64_t, ClientError> read(std::string_view rel, std::uint64_t max_size,
                                                 const ChunkSink& sink,
                                                 std::vector<std::uint8_t>* reserve) {
    // Checked before joining, since an absolute `rel` would replace `root_` under `operator/` and
    // a ".." component would leave the root.
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, *reason));
    }
    auto file = common::File::open_read(root_ / common::path_from_utf8(rel));
    if (!file) return std::unexpected(os_error(rel, file.error()));
    const auto info = file->info();
    if (!info) return std::unexpected(os_error(rel, info.error()));
    if (!info->regular) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, "not a regular file"));
    }
    // Recorded before the size check, so a file refused as too large is still listed;
    // `read_ranges` records only after its size check passes.
    files_read_.push_back(info->identity);
    const std::uint64_t size = info->size;
    if (size > max_size) {
      return std::unexpected(error(ClientError::Kind::TooLarge, rel,
                                   fmt::format("{} bytes, more than the {} allowed", size, max_size)));
    }
    if (reserve) reserve->reserve(size);
    if (size > kReadBuffer) file->advise_sequential();
    // Allocated at the first read and kept for the fetcher's life.
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    std::uint64_t done = 0;
    while (done < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, size - done));
      const auto n = file->read_some(std::span(buffer_.data(), want));
      if (!n) return std::unexpected(os_error(rel, n.error()));
      // A zero read before `size` bytes means the file shrank after fstat, for example a 3 MiB
      // file cut to 2 MiB makes the third read return 0.
      if (*n == 0) {
        return std::unexpected(error(ClientError::Kind::Failed, rel,
                                     common::IoError::unexpected_eof().to_string()));
      }
      // The span points into `buffer_`, which the next read overwrites, so a sink that keeps bytes
      // must copy them.
      sink(std::span(buffer_.data(), *n));
      done += *n;
    }
    return done;
  }

  std::expected<void, ClientError> read_ranges(
      const RangeRequest& request, const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& sink) {
    const std::string_view rel = request.rel;
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(error(ClientError::Kind::Failed, rel, *reason));
    }
    auto file = common::File::open_read(root_ / common::path_from_utf8(rel));
    if (!file) return std::unexpected(os_error(rel, file.error()));
    const auto info = file->info();
    if (!info) return std::unexpected(os_error(rel, info.error()));
    if (!info->regular) return std::unexpected(error(ClientError::Kind::Failed, rel, "not a regular file"));
    // A length other than the caller's is an Integrity error, not Failed.
    if (info->size != request.file_size) {
      return std::unexpected(error(ClientError::Kind::Integrity, rel,
                                   fmt::format("{} bytes where {} were expected", info->size, request.file_size)));
    }
    files_read_.push_back(info->identity);
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    for (const ByteRange& range : request.ranges) {
      // Written as a subtraction so `offset + length` cannot overflow. With file_size 100: offset
      // 90, length 20 gives 10 < 20 and is refused; offset 100, length 0 passes and reads nothing.
      // Ranges before a refused one have already reached the sink.
      if (range.offset > request.file_size || request.file_size - range.offset < range.length) {
        return std::unexpected(error(ClientError::Kind::Failed, rel,
                                     fmt::format("bytes {}+{} lie past the end", range.offset, range.length)));
      }
      std::uint64_t done = 0;
      while (done < range.length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, range.length - done));
        const auto chunk = std::span(buffer_.data(), want);
        // Each read is at an explicit offset, so ranges may come in any order or overlap.
        if (auto read = file->read_exact_at(chunk, range.offset + done); !read) {
          return std::unexpected(os_error(rel, read.error()));
        }
        sink(range.offset + done, chunk);
        done += want;
      }
    }
    return {};
  }

  std::filesystem::path root_;
  std::vector<std::uint8_t> buffer_;
  std::vector<common::FileIdentity> files_read_;
};

}  // namespace

// Returns the reason `rel` is refused, or nullopt when every component is a plain name.
std::optional<std::string> unsafe_relative_path(std::string_view rel) {
  if (rel.empty()) return "empty path";
  if (rel.front() == '/') return "absolute path refused";
  for (char c : rel) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "control character in path";
    if (c == '\\') return "backslash in path";
  }
  std::size_t start = 0;
  // The `<=` lets a trailing '/' produce an empty last component, so "a/" is refused like "a//b".
  // For "a/b": part "a", then start 2, end 3, part "b", then start 4 ends the loop.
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
  // `passed` never exceeds `max_size`, so the subtraction cannot wrap. With a cap of 10 and chunks
  // of 6 and 6, the first passes, the second is over; once `over` is set, later chunks are dropped
  // but `stream` still reads to the end, and the sink keeps the 6 bytes already given.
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
  // An error from `stream` is reported in preference to the cap.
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
    // `parallel` is unused; `on_done` sees the requests in their order.
    on_done(i, fetch(requests[i].rel, requests[i].max_size));
  }
}

void Store::fetch_fed(FetchFeed& feed, std::size_t parallel) {
  (void)parallel;
  // Polls the feed, waiting up to a second when it has nothing ready, until it says it is ending.
  while (!feed.ending()) {
    if (auto item = feed.next()) {
      feed.done(item->token, fetch(item->request.rel, item->request.max_size));
    } else {
      feed.wait(std::chrono::milliseconds(1000));
    }
  }
}

// Passes to `sink` each part of `bytes` (which start at `offset` in the file) that lies inside a
// range; `ranges` must be ordered with non-decreasing ends for the search. With ranges {0,10} and
// {20,5} and 15 bytes at offset 8: first sink(8, 2 bytes), then sink(20, the 3 bytes at index 12).
void pass_overlaps(std::span<const ByteRange> ranges, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                   const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& sink) {
  if (bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  // The first range that ends after `offset`.
  auto it = std::partition_point(ranges.begin(), ranges.end(),
                                 [&](const ByteRange& r) { return r.offset + r.length <= offset; });
  for (; it != ranges.end() && it->offset < end; ++it) {
    const std::uint64_t from = std::max(offset, it->offset);
    const std::uint64_t to = std::min(end, it->offset + it->length);
    if (from < to) sink(from, bytes.subspan(static_cast<std::size_t>(from - offset), static_cast<std::size_t>(to - from)));
  }
}

// Streams each file whole and cuts the ranges out as it passes; `at` is the file offset of the
// next chunk.
RangeStats Store::fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                               const RangeDone& done) {
  (void)parallel;
  RangeStats stats;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RangeRequest& request = requests[i];
    std::uint64_t at = 0;
    ++stats.requests;
    auto length = stream(request.rel, [&](std::span<const std::uint8_t> chunk) {
      pass_overlaps(request.ranges, at, chunk, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        sink(i, offset, bytes);
      });
      at += chunk.size();
    });
    // Counts every byte of the file, not only those inside ranges.
    stats.bytes += at;
    if (!length) {
      done(i, std::unexpected(std::move(length.error())));
    } else if (*length != request.file_size) {
      done(i, std::unexpected(ClientError{ClientError::Kind::Integrity,
                                          fmt::format("{}: {} bytes where {} were expected",
                                                      common::quoted_form(location(request.rel)), *length,
                                                      request.file_size)}));
    } else {
      done(i, {});
    }
  }
  return stats;
}

std::unique_ptr<Store> make_directory_store(std::filesystem::path root) {
  return std::make_unique<DirectoryFetcher>(std::move(root));
}

std::expected<std::unique_ptr<Store>, ClientError> open_store(std::string_view dist,
                                                              std::string_view s3_endpoint,
                                                              const HttpOptions& http) {
  // An http(s) prefix wins, then an S3 URL; anything else is a local directory path.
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
    // Converts the S3 store's pointer to the `Store` base the result holds.
    return std::unique_ptr<Store>(std::move(*store));
  }
  return make_directory_store(common::path_from_utf8(dist));
}

}  // namespace quarvel::client
