// `catalog dump`: the entries of one namespace catalog file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::tools::cli {
namespace {

struct DumpArgs {
  std::string catalog;
  std::string namespace_label;
  bool json = false;
};

// The namespace a catalog belongs to, when it is a catalog of a tree: the label in the
// tree's manifest.json whose slug names the file. Nothing for a catalog elsewhere (its
// name then says nothing) or a tree whose manifest does not read.
std::optional<std::string> namespace_by_name(const std::filesystem::path& catalog) {
  const auto dir = catalog.parent_path();
  if (dir.filename() != "manifest" || catalog.extension() != ".bin") return std::nullopt;
  auto bytes = common::read_file(dir.parent_path() / manifest::kManifestFile);
  if (!bytes || bytes->size() > (std::size_t{64} << 20)) return std::nullopt;
  auto doc = manifest::parse_manifest_v2(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) return std::nullopt;
  for (const auto& label : doc->namespaces) {
    if (manifest::namespace_slug(label) == catalog.stem().string()) return label;
  }
  return std::nullopt;
}

// The whole listing is built before anything reaches stdout; a catalog that fails to
// decode prints the error alone (the decoder returns no partial catalog anyway).
int run_dump(Context& ctx, const DumpArgs& args) {
  // The library reads the file with a bound and decodes it; its checks are the only ones.
  // The file does not hold its label: a tree's catalog is known by its name.
  if (auto label = namespace_by_name(args.catalog); label && *label != args.namespace_label) {
    return fail_file(ctx, args.catalog,
                     fmt::format("the catalog of {}, not of {} (give --namespace {})", common::quoted_form(*label),
                                 common::quoted_form(args.namespace_label), common::quoted_form(*label)));
  }
  auto catalog = manifest::read_catalog_file(args.catalog, args.namespace_label);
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
