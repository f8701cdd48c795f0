// `resolve`: one record's bytes from a distribution tree, fetched and checked as a
// client does it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/republish.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

struct ResolveArgs {
  std::string dist;
  std::string namespace_label;
  std::string file_id;
  std::optional<std::string> output;
  std::string endpoint;
  TrustArgs trust;
};

// Refuses an output inside the tree being read, or one of the files it read: nothing is
// written over the tree. nullopt when `target` may be written.
std::optional<std::string> refuse_output(const std::filesystem::path& target, const client::Store& fetcher) {
  const auto refuse = [&] {
    return fmt::format("{}: the output is one of the tree's files; refusing to overwrite it",
                       common::quoted_form(target.string()));
  };
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    for (const auto& [dev, ino] : fetcher.files_read()) {
      if (dev == st.st_dev && ino == st.st_ino) return refuse();
    }
  }
  // Not only the files this resolve read: nothing inside a local tree is written, whatever
  // the spelling (another namespace's catalog, a shard, a link, a file a rebuild is about
  // to write). The directory the output would land in is resolved and compared with the
  // tree's; the last component is not followed, so a link of the tree counts as the tree's.
  if (const auto manifest_path = fetcher.local_path(client::kManifestPath)) {
    std::error_code root_ec, absolute_ec, where_ec;
    const auto root = std::filesystem::weakly_canonical(manifest_path->parent_path(), root_ec);
    const auto absolute = std::filesystem::absolute(target, absolute_ec);
    const auto where = std::filesystem::weakly_canonical(absolute.parent_path(), where_ec);
    if (!root_ec && !absolute_ec && !where_ec) {
      const auto [tree_end, where_end] = std::mismatch(root.begin(), root.end(), where.begin(), where.end());
      if (tree_end == root.end()) {
        if (::lstat(target.c_str(), &st) == 0) return refuse();
        return fmt::format("{}: the output lies inside the tree; refusing to write into it",
                           common::quoted_form(target.string()));
      }
    }
  }
  return std::nullopt;
}

// A record too large to hold, to standard output: streamed into an unnamed temporary
// file while hashed, and copied out only once its length and digest are checked.
int stream_to_stdout(Context& ctx, client::Store& fetcher, const client::RecordLocation& at) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  const std::string where = ec ? std::string("/tmp") : dir.string();
  std::string pattern = where + "/quarvel-resolve-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(ctx, about_file(where, common::IoError::last_os_error().to_string()));
  ::unlink(pattern.c_str());
  common::File file = common::File::adopt(fd);
  std::optional<common::IoError> write_error;
  auto streamed = client::stream_record(fetcher, at, [&](std::span<const std::uint8_t> chunk) {
    if (write_error) return;
    if (auto written = file.write_all(chunk); !written) write_error = written.error();
  });
  if (write_error) return fail(ctx, about_file(where, write_error->to_string()));
  if (!streamed) return fail_with(ctx, streamed.error());
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (std::uint64_t offset = 0; offset < at.size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), at.size - offset));
    auto got = file.read_exact_at(std::span(buffer.data(), want), offset);
    if (!got) return fail(ctx, about_file(where, got.error().to_string()));
    if (const int written = write_out(ctx, std::span<const std::uint8_t>(buffer.data(), want)); written != kOk) {
      return written;
    }
    offset += want;
  }
  return kOk;
}

int run_resolve(Context& ctx, const ResolveArgs& args) {
  const auto file_id = parse_u32(args.file_id);  // validated at parse time
  // A signed tree rebuilt in place replaces its catalogs and boot pack just before its
  // envelope and manifest: an envelope and manifest read before that switch may meet a
  // catalog read after it, which no longer matches its pin. The tree is then opened again
  // (envelope and manifest read again, after the waits of republish_retry_delay), as a
  // republish between the two reads of the envelope and the manifest is met.
  std::optional<OpenedTree> opened;
  std::vector<std::uint8_t> bytes;
  // A record larger than the commands hold is fetched only once the output is known to
  // be writable, straight into it.
  std::optional<client::RecordLocation> large;
  for (int attempt = 0;; ++attempt) {
    auto tree = open_tree(args.dist, args.trust, args.endpoint);
    if (!tree) return fail(ctx, tree.error());
    auto manifest = client::load_manifest(*tree->store);
    if (!manifest) return fail_with(ctx, manifest.error());
    client::RecordResolver resolver(*tree->store, *manifest);
    auto at = resolver.locate(args.namespace_label, *file_id);
    if (at && at->size > client::kStreamRecordThreshold) {
      large = std::move(*at);
    } else {
      auto record = at ? client::fetch_record(*tree->store, *at)
                       : std::expected<std::vector<std::uint8_t>, client::ClientError>(std::unexpected(at.error()));
      if (!record) {
        if (tree->trusted != nullptr && record.error().kind == client::ClientError::Kind::Integrity) {
          if (const auto wait = client::republish_retry_delay(attempt)) {
            std::this_thread::sleep_for(*wait);
            continue;
          }
        }
        return fail_with(ctx, record.error());
      }
      bytes = std::move(*record);
    }
    opened.emplace(std::move(*tree));
    break;
  }
  auto& fetcher = *opened->store;
  if (args.output) {
    if (auto refused = refuse_output(*args.output, fetcher)) return fail(ctx, *refused);
  }
  if (opened->trusted != nullptr) {
    if (auto recorded = opened->trusted->commit(); !recorded) return fail_with(ctx, recorded.error());
  }
  if (large) {
    if (!args.output) return stream_to_stdout(ctx, fetcher, *large);
    if (auto written = client::fetch_record_to_file(fetcher, *large, *args.output); !written) {
      return fail_with(ctx, written.error());
    }
    return kOk;
  }
  if (!args.output) return write_out(ctx, bytes);
  // Written under a temporary name beside the target and renamed into place once
  // complete; temporaries of killed runs for the same target go first.
  const std::filesystem::path target(*args.output);
  if (auto published = common::publish_file(target, bytes); !published) {
    return fail_file(ctx, target.string(), published.error().to_string());
  }
  return kOk;
}

}  // namespace

void register_resolve(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<ResolveArgs>();
  CLI::App* cmd = app.add_subcommand(
      "resolve", "Fetch one record from a distribution tree and check its size and digest");
  cmd->add_option("DIST", args->dist, "The tree: a directory, an http(s):// base URL, or s3://BUCKET/PREFIX (credentials and endpoint from AWS_* variables)")->required();
  cmd->add_option("NAMESPACE", args->namespace_label, "Namespace label, e.g. eor/portal")->required();
  cmd->add_option("FILE_ID", args->file_id, "File id, 0x-prefixed hexadecimal or decimal")
      ->required()
      ->check(u32_number());
  cmd->add_option("--output", args->output,
                  "Write the bytes to FILE (renamed into place when complete) instead of stdout")
      ->option_text("FILE");
  cmd->add_option("--endpoint", args->endpoint,
                  "The S3 endpoint of an s3:// tree (default: AWS_ENDPOINT_URL, else AWS itself)")
      ->option_text("URL");
  add_trust_options(cmd, args->trust);
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_resolve(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
