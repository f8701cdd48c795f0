// `dat ls`, `dat cat`: read-only views of a legacy DAT database.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/dat/dat_database.hpp"

namespace quarvel::tools::cli {
namespace {

using dat::DatDatabase;
using dat::DatFileEntry;

struct LsArgs {
  std::string database;
  bool json = false;
};

struct CatArgs {
  std::string database;
  // Kept as text so the `u32_number` validator can turn a malformed id into a usage error at parse
  // time; `run_cat` converts it afterwards.
  std::string file_id;
};

int run_ls(Context& ctx, const LsArgs& args) {
  // A path that is plainly something else, such as a QVA archive, is refused in one line with the
  // hint; a missing path yields nothing here and `create` reports it.
  if (auto wrong = wrong_kind(args.database, InputKind::DatDatabase, "qva ls lists an archive")) return fail(ctx, *wrong);
  auto db = DatDatabase::create(args.database);
  if (!db) return fail_file_with(ctx, args.database, db.error());
  // The directory map has no order of its own; listings are by ascending id.
  std::vector<DatFileEntry> entries;
  // The entries are copied out of the map so they can be sorted by id.
  entries.reserve(db->files().size());
  for (const auto& [id, entry] : db->files()) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });

  const auto& header = db->header();
  std::string text;
  if (args.json) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      files.push_back(
          {{"id", e.id}, {"offset", e.offset}, {"size", e.size}, {"bit_flags", e.bit_flags}});
    }
    // `ordered_json` keeps insertion order, so the keys always come out as block_size,
    // master_map_id, files.
    nlohmann::ordered_json doc = {{"block_size", header.block_size},
                                  {"master_map_id", header.master_map_id},
                                  {"files", std::move(files)}};
    text = doc.dump(2) + "\n";
  } else {
    text = fmt::format("block_size\t{}\nmaster_map_id\t{}\n", header.block_size,
                       header.master_map_id);
    for (const auto& e : entries) {
      // Tab-separated columns are id, offset, size and bit_flags; the id is zero-padded hex, e.g.
      // 0x1234 prints as 0x00001234.
      text += fmt::format("0x{:08X}\t{}\t{}\t{}\n", e.id, e.offset, e.size, e.bit_flags);
    }
  }
  return write_out(ctx, text);
}

int run_cat(Context& ctx, const CatArgs& args) {
  // The validator has accepted the text already.
  const std::uint32_t file_id = *parse_u32(args.file_id);
  if (auto wrong = wrong_kind(args.database, InputKind::DatDatabase, "qva cat reads an archive")) return fail(ctx, *wrong);
  auto db = DatDatabase::create(args.database);
  if (!db) return fail_file_with(ctx, args.database, db.error());
  auto data = read_dat_file(*db, args.database, file_id);
  // `read_dat_file` errors already begin with the database's quoted path, so plain `fail` is used
  // rather than `fail_file`.
  if (!data) return fail(ctx, data.error());
  return write_out(ctx, *data);
}

}  // namespace

void register_dat(CLI::App& app, Runner& selected) {
  CLI::App* dat = app.add_subcommand("dat", "Inspect legacy DAT databases");
  // `dat` alone is a usage error: exactly one of ls or cat must follow.
  dat->require_subcommand(1);

  // Shared so the parsed values outlive this function: CLI11 fills the fields while parsing, and
  // the stored runner reads them later.
  auto ls_args = std::make_shared<LsArgs>();
  CLI::App* ls = dat->add_subcommand(
      "ls", "Show block_size and master_map_id, then every directory entry by ascending id");
  ls->add_option("DAT", ls_args->database, "The DAT database")->required();
  ls->add_flag("--json", ls_args->json, "One JSON object on stdout");
  // Runs only when `ls` is the subcommand parsed. `selected` is captured by reference, so it must
  // outlive the parse.
  ls->callback([&selected, ls_args] {
    selected = [ls_args](Context& ctx) { return run_ls(ctx, *ls_args); };
  });

  auto cat_args = std::make_shared<CatArgs>();
  CLI::App* cat = dat->add_subcommand(
      "cat", "Write one file's bytes (LRS-decompressed where flagged) to stdout");
  cat->add_option("DAT", cat_args->database, "The DAT database")->required();
  cat->add_option("FILE_ID", cat_args->file_id, "File id: 0x-prefixed hexadecimal or decimal")
      ->required()
      ->check(u32_number());
  cat->callback([&selected, cat_args] {
    selected = [cat_args](Context& ctx) { return run_cat(ctx, *cat_args); };
  });
}

}  // namespace quarvel::tools::cli
