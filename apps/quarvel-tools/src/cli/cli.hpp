#pragma once
// The quarvel-tools command line. Each command group registers its subcommands on the
// root app; the one selected by the parse runs with a Context and returns an exit code.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quarvel/publish/signing.hpp"
#include "quarvel/client/store.hpp"

namespace quarvel::dat {
class DatDatabase;
class DatError;
}

namespace quarvel::tools::cli {

enum Exit : int { kOk = 0, kFailed = 1, kUsage = 2 };

struct Context {
  std::ostream& out;  // data
  std::ostream& err;  // diagnostics and progress
  bool err_is_terminal = false;
};

using Runner = std::function<int(Context&)>;

/// Each command group's registration: adds its subcommands to `app`; a subcommand that
/// is selected stores its runner in `selected`.
using Registration = void (*)(CLI::App& app, Runner& selected);

void register_qva(CLI::App& app, Runner& selected);      // qva.cpp: the `qva` group
void register_dat(CLI::App& app, Runner& selected);      // dat.cpp: `dat ls`, `dat cat`
void register_catalog(CLI::App& app, Runner& selected);  // catalog.cpp: `catalog dump`
void register_deps(CLI::App& app, Runner& selected);     // deps.cpp: `deps`
void register_fetch(CLI::App& app, Runner& selected);    // fetch.cpp: `fetch`
void register_dat_shard(CLI::App& app, Runner& selected);  // dat_shard.cpp: `dat-shard`
void register_gen_world(CLI::App& app, Runner& selected);  // gen_world.cpp: `gen-world`
void register_resolve(CLI::App& app, Runner& selected);  // resolve.cpp: `resolve`
void register_verify(CLI::App& app, Runner& selected);   // verify.cpp: `verify`
void register_prune(CLI::App& app, Runner& selected);    // prune.cpp: `prune`
void register_mirror(CLI::App& app, Runner& selected);   // mirror.cpp: `mirror`
void register_publish(CLI::App& app, Runner& selected);  // publish.cpp: `publish`
void register_trust(CLI::App& app, Runner& selected);    // trust.cpp: `keygen`, `sign`

// Members of the `qva` group, each in its own file.
void add_qva_inspect(CLI::App& qva, Runner& selected);  // qva_inspect.cpp: ls, cat, verify
void add_qva_pack(CLI::App& qva, Runner& selected);     // qva_pack.cpp: pack

/// How the commands that read a tree reach it and what they trust: --trusted-key PUB
/// (repeatable), --state-dir DIR and --http2-prior-knowledge.
struct TrustArgs {
  std::vector<std::string> keys;
  std::string state_dir;
  /// HTTP/2 without asking first (h2c) to an http:// tree, as curl's option of that name.
  bool http2_prior_knowledge = false;
  /// --cacert FILE: the CA certificates https:// servers are checked against.
  std::string cacert;
};
void add_trust_options(CLI::App* cmd, TrustArgs& args);
/// The HTTP options of --http2-prior-knowledge and --cacert; an error names a CA file that
/// cannot be read.
std::expected<client::HttpOptions, std::string> http_options(const TrustArgs& args);

/// DIST opened as the commands take it; with trusted keys, through a TrustedStore whose
/// checks have passed (commit() it once the command has checked what it read).
struct OpenedTree {
  std::unique_ptr<client::Store> store;
  client::TrustedStore* trusted = nullptr;
};
/// `endpoint` is the S3 endpoint of an s3:// DIST (empty: from the environment).
std::expected<OpenedTree, std::string> open_tree(std::string_view dist, const TrustArgs& args,
                                                 std::string_view endpoint = {});

/// Parses argv and runs the selected command.
int run(int argc, const char* const* argv, Context& ctx);

// ---- helpers shared by the commands ----

/// Parses a number: "0x"/"0X" then hexadecimal digits of either case, or plain decimal.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);
inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_number(text, 0xFFFFFFFFu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
/// A CLI11 validator that accepts what parse_u32 accepts (a malformed number is a usage error).
CLI::Validator u32_number();
/// The same for a landblock (0xXXYY): at most 0xFFFF.
CLI::Validator landblock_number();
/// A DURATION (a number and s, m, h or d): anything else is a usage error.
CLI::Validator duration_text();

/// Whether `path` (resolved, symbolic links followed where they exist) is `dir` or lies
/// inside it; false when either cannot be resolved.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

/// Writes a command's data to stdout and flushes it: kOk, or a failure when stdout did
/// not take it all (a closed pipe, a full disk), so nothing half-written passes as success.
int write_out(Context& ctx, std::string_view data);
inline int write_out(Context& ctx, std::span<const std::uint8_t> data) {
  return write_out(ctx, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

/// A DAT file's bytes for output: LRS-decompressed where flagged, and an LRS stream
/// that decodes to a length other than its size prefix is an error naming the id.
/// Every error text starts with the database's quoted path; library texts follow it
/// unchanged.
std::expected<std::vector<std::uint8_t>, std::string> read_dat_file(const dat::DatDatabase& db,
                                                                    std::string_view db_path,
                                                                    std::uint32_t id);

/// Prints "error: <message>" and returns kFailed. The message is kept to one line:
/// control characters a library text carries from its input (a label, a path shown
/// as it is) are escaped as the quoted form escapes them.
int fail(Context& ctx, std::string_view message);
/// The same with an error's message: to_string(), which every error type of quarvel
/// gives in a user's words (debug_string() is the form for diagnostics).
template <class E>
int fail_with(Context& ctx, const E& error) {
  return fail(ctx, error.to_string());
}

/// Prints "warning: <message>" (one line, as `fail` keeps it) for a run that succeeded
/// but probably did not do what was meant; the exit status stays the command's.
void warn(Context& ctx, std::string_view message);

/// The kinds of input the commands take, for refusing one of another kind in one line.
enum class InputKind { QvaArchive, DatDatabase, Tree };
/// When the local `path` is plainly another kind of thing than `expected` (a directory,
/// a tree, a QVA archive, a signed envelope...): `"<path>": a QVA archive, not a DAT
/// database (<hint>)`. Nothing when it may be of the kind, or does not exist (the
/// command's own open then says so).
std::optional<std::string> wrong_kind(std::string_view path, InputKind expected, std::string_view hint);

/// `"<path>": <text>`: an error's text with the file it concerns first, in quoted form.
std::string about_file(std::string_view path, std::string_view text);
/// Prints `error: "<path>": <text>` and returns kFailed.
inline int fail_file(Context& ctx, std::string_view path, std::string_view text) {
  return fail(ctx, about_file(path, text));
}
/// The same with a library error's message (its to_string(), as every error type has).
template <class E>
int fail_file_with(Context& ctx, std::string_view path, const E& error) {
  return fail_file(ctx, path, error.to_string());
}

/// The text of an error from writing a file through a library writer. The writers
/// report some failed writes as record encoding failures ("Binary read error: ...");
/// an I/O failure, however it was wrapped, is shown as "write error: <system text>".
/// Any other error keeps the library's text.
std::string write_error_text(const dat::DatError& error);

/// Progress display: shown on stderr only when it is a terminal, unless forced.
enum class ProgressMode { Auto, Always, Never };
void add_progress_option(CLI::App* cmd, ProgressMode& mode);

class Progress {
 public:
  Progress(Context& ctx, ProgressMode mode, std::string label, std::uint64_t total);
  ~Progress();
  void update(std::uint64_t done);
  void finish();

 private:
  Context& ctx_;
  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  std::uint64_t last_shown_ = 0;
  bool finished_ = false;
};

}  // namespace quarvel::tools::cli
