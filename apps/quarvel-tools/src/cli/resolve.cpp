// `resolve`: one record's bytes from a distribution tree, fetched and checked as a
// client does it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "client/fetcher.hpp"
#include "client/resolve.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/io_error.hpp"

namespace quarvel::tools::cli {
namespace {

struct ResolveArgs {
  std::string dist;
  std::string namespace_label;
  std::string file_id;
  std::optional<std::string> output;
};

std::string io_failure(const std::filesystem::path& path, int code) {
  return fmt::format("{}: {}", common::quoted_form(path.string()),
                     common::IoError::from_errno(code).to_string());
}

// Writes `data` under a temporary name beside `target`, created with the final file's
// mode, and renames it into place once complete; on failure only the temporary goes.
std::optional<std::string> publish(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> data) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::filesystem::path temp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return io_failure(target, errno);
  }
  auto abandon = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return io_failure(target, code);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (n == 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return fmt::format("{}: {}", common::quoted_form(target.string()),
                         common::IoError::write_zero().to_string());
    }
    done += static_cast<std::size_t>(n);
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  return std::nullopt;
}

int run_resolve(Context& ctx, const ResolveArgs& args) {
  const auto file_id = parse_u32(args.file_id);  // validated at parse time
  auto fetcher = client::make_fetcher(args.dist);
  if (!fetcher) return fail_with(ctx, fetcher.error());
  auto manifest = client::load_manifest(**fetcher);
  if (!manifest) return fail_with(ctx, manifest.error());
  auto bytes = client::resolve_record(**fetcher, *manifest, args.namespace_label, *file_id);
  if (!bytes) return fail_with(ctx, bytes.error());
  if (!args.output) return write_out(ctx, *bytes);

  const std::filesystem::path target(*args.output);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    for (const auto& [dev, ino] : (*fetcher)->files_read()) {
      if (dev == st.st_dev && ino == st.st_ino) {
        return fail(ctx, fmt::format("{}: the output is one of the tree's files; refusing to overwrite it",
                                     common::quoted_form(target.string())));
      }
    }
  }
  if (auto failure = publish(target, *bytes)) return fail(ctx, *failure);
  return kOk;
}

}  // namespace

void register_resolve(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<ResolveArgs>();
  CLI::App* cmd = app.add_subcommand(
      "resolve", "Fetch one record from a distribution tree and check its size and digest");
  cmd->add_option("DIST", args->dist, "The tree: a directory, or an http:// base URL")->required();
  cmd->add_option("NAMESPACE", args->namespace_label, "Namespace label, e.g. eor/portal")->required();
  cmd->add_option("FILE_ID", args->file_id, "File id, 0x-prefixed hexadecimal or decimal")
      ->required()
      ->check(u32_number());
  cmd->add_option("--output", args->output,
                  "Write the bytes to FILE (renamed into place when complete) instead of stdout")
      ->option_text("FILE");
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_resolve(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
