#include "quarvel/publish/store_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "quarvel/client/s3.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/publish/s3_writer.hpp"
#include "read_through.hpp"

namespace quarvel::publish {
namespace {

// A directory: read through the client's directory store, written here.
class DirectoryWriter final : public ReadThrough<StoreWriter> {
 public:
  explicit DirectoryWriter(std::filesystem::path root)
      : ReadThrough(client::make_directory_store(std::move(root))) {}

  // ---- writing ----
  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    if (client::unsafe_relative_path(rel)) return std::nullopt;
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
      return std::unexpected(error(rel, published.error().to_string()));
    }
    return {};
  }

  std::expected<void, ClientError> put_streamed(client::Store& from, const client::RecordLocation& at) override {
    if (auto refused = check_writable(at.rel); !refused) return refused;
    const std::filesystem::path path = location(at.rel);
    if (auto made = make_parent(at.rel, path); !made) return made;
    return client::fetch_record_to_file(from, at, path);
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
      return std::unexpected(error(rel, fmt::format("symbolic link to {}: {}", common::quoted_form(target),
                                                    linked.error().to_string())));
    }
    return {};
  }

  void remove_links_except(std::string_view dir, const std::set<std::string>& keep) override {
    if (client::unsafe_relative_path(dir)) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(location(dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_symlink(kind) || keep.contains(it->path().filename().string())) continue;
      (void)common::remove_file(it->path());
    }
  }

 private:
  ClientError error(std::string_view rel, std::string_view what) const {
    return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", common::quoted_form(location(rel)), what)};
  }

  std::expected<void, ClientError> check_writable(std::string_view rel) const {
    if (auto reason = client::unsafe_relative_path(rel)) return std::unexpected(error(rel, *reason));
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

  std::set<std::string> prepared_dirs_;
};

}  // namespace

std::expected<void, ClientError> StoreWriter::put_streamed(client::Store& from, const client::RecordLocation& at) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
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
    if (write_error) return;
    if (auto written = file.write_all(chunk); !written) write_error = written.error();
  });
  if (write_error) return local_error(*write_error);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  if (at.size == 0) return put(at.rel, {}, /*keep_existing=*/false);
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(at.size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (mapped == MAP_FAILED) return local_error(common::IoError::last_os_error());
  auto put_result = put(at.rel, std::span(static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(at.size)),
                        /*keep_existing=*/false);
  ::munmap(mapped, static_cast<std::size_t>(at.size));
  return put_result;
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
