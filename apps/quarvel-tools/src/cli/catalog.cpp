// `catalog dump`: the entries of one namespace catalog file.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::tools::cli {
namespace {

struct DumpArgs {
  std::string catalog;
  std::string namespace_label;
  bool json = false;
};

// Reads a catalog file without trusting its kind or size: a device or pipe is refused,
// the header is checked before the rest is read, and a file longer than its declared
// entries could take is refused unread. Returns the bytes, or the error line's text.
std::expected<std::vector<std::uint8_t>, std::string> read_catalog_file(const std::string& path) {
  const std::string where = common::quoted_form(path);
  struct stat st {};
  auto refuse_io = [&](const common::IoError& e) { return std::unexpected(about_file(path, e.to_string())); };
  if (::stat(path.c_str(), &st) != 0) return refuse_io(common::IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(where + ": not a regular file");
  auto file = common::File::open_read(path);
  if (!file) return refuse_io(file.error());
  // The path may have been replaced between the look and the open.
  if (::fstat(file->fd(), &st) != 0) return refuse_io(common::IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(where + ": not a regular file");
  const auto length = static_cast<std::uint64_t>(st.st_size);

  constexpr std::uint64_t kMinLength = manifest::kCatalogHeaderSize + manifest::kCatalogFooterSize;
  if (length >= kMinLength) {
    std::array<std::uint8_t, manifest::kCatalogHeaderSize> header{};
    if (auto r = file->read_exact_at(header, 0); !r) return refuse_io(r.error());
    auto refuse = [&](const manifest::CatalogError& e) {
      return std::unexpected(where + ": " + e.to_string());
    };
    if (!std::equal(manifest::kCatalogMagic.begin(), manifest::kCatalogMagic.end(), header.begin())) {
      return refuse(manifest::CatalogError::BadMagic{});
    }
    if (header[4] != manifest::kCatalogVersion) {
      return refuse(manifest::CatalogError::UnsupportedVersion{header[4]});
    }
    if (header[5] != 0) return refuse(manifest::CatalogError::UnknownFlags{header[5]});
    const std::uint64_t count = std::uint64_t{header[8]} | std::uint64_t{header[9]} << 8 |
                                std::uint64_t{header[10]} << 16 | std::uint64_t{header[11]} << 24;
    // The longest entry: two ten-byte numbers around the digest.
    constexpr std::uint64_t kMaxEntry = 2 * manifest::kMaxUleb128Size + manifest::kShortDigestSize;
    const std::uint64_t most = kMinLength + count * kMaxEntry;
    if (length > most) {
      return std::unexpected(
          fmt::format("{}: {} bytes is more than a catalog of {} entries can take (at most {})",
                      where, length, count, most));
    }
  }
  // Exactly the length measured: a file that grows meanwhile is read no further.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (auto r = file->read_exact_at(bytes, 0); !r) return refuse_io(r.error());
  return bytes;
}

// The whole listing is built before anything reaches stdout; a catalog that fails to
// decode prints the error alone (the decoder returns no partial catalog anyway).
int run_dump(Context& ctx, const DumpArgs& args) {
  auto bytes = read_catalog_file(args.catalog);
  if (!bytes) return fail(ctx, bytes.error());
  auto catalog = manifest::NamespaceCatalog::read_from(*bytes, args.namespace_label);
  if (!catalog) return fail_file_with(ctx, args.catalog, catalog.error());

  std::string text;
  if (args.json) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& entry : catalog->entries) {
      entries.push_back({{"file_id", entry.file_id},
                         {"digest", manifest::hex_lower(entry.digest)},
                         {"size", entry.size}});
    }
    nlohmann::ordered_json json;
    json["namespace"] = catalog->namespace_label;
    json["entries"] = std::move(entries);
    // A namespace label is caller text and need not be UTF-8; replace rather than throw.
    text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    text.reserve(catalog->entries.size() * 56);
    for (const auto& entry : catalog->entries) {
      text += fmt::format("0x{:08X}\t{}\t{}\n", entry.file_id, manifest::hex_lower(entry.digest),
                          entry.size);
    }
  }
  return write_out(ctx, text);
}

}  // namespace

void register_catalog(CLI::App& app, Runner& selected) {
  CLI::App* group = app.add_subcommand("catalog", "Inspect layout-v2 namespace catalogs");
  group->require_subcommand(1);

  auto dump_args = std::make_shared<DumpArgs>();
  CLI::App* dump = group->add_subcommand(
      "dump", "List a catalog's entries: file id, short digest, size, in file order");
  dump->add_option("CATALOG", dump_args->catalog, "The catalog file, e.g. manifest/eor-portal.bin")
      ->required();
  dump->add_option("--namespace", dump_args->namespace_label,
                   "Namespace label the catalog belongs to, e.g. eor/portal")
      ->type_name("NS")
      ->required();
  dump->add_flag("--json", dump_args->json, "One JSON object on stdout");
  dump->callback([&selected, dump_args] {
    selected = [dump_args](Context& ctx) { return run_dump(ctx, *dump_args); };
  });
}

}  // namespace quarvel::tools::cli
