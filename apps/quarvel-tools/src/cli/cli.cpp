/*
 * The shared machinery of the quarvel-tools command line. run builds a CLI11 app, lets each
 * registration add its group and point the shared Runner at the chosen command, parses argv, and
 * then calls the runner. On a parse error it prints one error line, the usage of the deepest
 * command typed and a hint, and returns kUsage. The helpers validate number and duration
 * arguments, test whether a path lies under a directory, and refuse inputs of the wrong kind by
 * their file type and first bytes. They also write output, errors and warnings as single lines,
 * and Progress draws a throttled counter on stderr.
 */
#include "cli/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "quarvel/common/duration.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/error.hpp"
#include "quarvel/version.h"

namespace quarvel::tools::cli {
namespace {

// The command groups, in the order --help lists them.
const std::vector<Registration>& commands() {
  // A function-local static, so the list is built on the first call and shared by every later one.
  static const std::vector<Registration> kCommands = {
      &register_gen_world, &register_dat_shard, &register_resolve, &register_verify,
      &register_prune, &register_mirror, &register_publish, &register_trust,
      &register_qva, &register_dat, &register_catalog, &register_deps, &register_fetch,
  };
  return kCommands;
}

// One line whatever the text holds: control characters become their escapes from the
// quoted form (which already escaped those of quoted paths, so nothing is escaped twice).
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      // The quoted form of the one character is its escape wrapped in quotes; appending from index
      // 1 for size-2 characters keeps the escape and drops the two quotes.
      const std::string quoted = common::quoted_form(std::string_view(&c, 1));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "usage: quarvel-tools qva cat ARCHIVE NAMESPACE FILE_ID": the command as typed, its
// required options and positionals, optional ones in brackets, or its subcommands.
std::string usage_line(const CLI::App& app) {
  std::vector<const CLI::App*> chain;
  // Walks from this command up to the root, so the names are gathered leaf first and printed in
  // reverse.
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) chain.push_back(a);
  std::string line = "usage:";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) line += " " + (*it)->get_name();
  const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  // A group shows its subcommands as {a|b|c} and none of its own options, since its options are
  // only --help and --version.
  if (!subcommands.empty()) {
    std::string names;
    for (const CLI::App* sub : subcommands) names += (names.empty() ? "" : "|") + sub->get_name();
    return line + " {" + names + "} ...";
  }
  std::string positionals;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt == app.get_help_ptr() || opt == app.get_version_ptr()) continue;
    // Positionals are gathered apart and appended after every option, so the line reads options
    // first, then arguments in declaration order.
    if (opt->get_positional() && !opt->nonpositional()) {
      positionals += " " + opt->get_name();
      continue;
    }
    std::string usage = opt->get_name();
    // A validator's description ("TEXT:NUMBER") says more than the value type; a
    // flag has neither.
    const std::string type = opt->get_type_name();
    // When the type has no ':', rfind gives npos and npos+1 wraps to 0, so the whole type shows;
    // "TEXT:NUMBER" shows "NUMBER", and a flag's empty type adds nothing.
    const std::string shown = type.substr(type.rfind(':') + 1);
    if (!shown.empty()) usage += " " + shown;
    line += opt->get_required() ? " " + usage : " [" + usage + "]";
  }
  return line + positionals;
}

// The deepest command argv names, and the first word that names no command where one
// was expected (empty when every word did). Options are passed over: the groups take
// none but --help and --version.
std::pair<CLI::App*, std::string> command_typed(CLI::App& root, int argc,
                                                const char* const* argv) {
  CLI::App* current = &root;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Options and their values starting with '-' are skipped; a value that does not start with '-'
    // is taken as a word.
    if (word.starts_with("-")) continue;
    // A leaf command takes positionals, so the words after it are not command names.
    if (current->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
    CLI::App* next = nullptr;
    for (CLI::App* sub : current->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->check_name(std::string(word))) next = sub;
    }
    // The first word that matches no subcommand is reported, and the command reached so far
    // supplies the usage line.
    if (next == nullptr) return {current, std::string(word)};
    current = next;
  }
  return {current, {}};
}

// Edit distance, for the closest option name to a mistyped one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row of the Levenshtein table is kept; diagonal holds the previous row's value at j-1
    // before it is overwritten. Example: "--outptu-dir" against "--output-dir" differs in two
    // swapped letters, costing two substitutions, so the distance is 2.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown option --outptu-dir (did you mean --output-dir?)" for the first long option
// argv gives that `command` does not take; empty when there is none. A mistyped option
// is the cause to name, whatever else the parser found missing because of it.
std::string unknown_option(const CLI::App& command, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    // Only long options are checked; a bare "--" ends option parsing and is handled above.
    if (!word.starts_with("--") || word.size() == 2) continue;
    // "--name=value" is cut at '='; without '=', find gives npos and substr keeps the whole word.
    const std::string name(word.substr(0, word.find('=')));
    bool known = false;
    // An option declared on the command or any ancestor counts as known, since CLI11 passes
    // options that a subcommand does not take up to its parents.
    for (const CLI::App* app = &command; app != nullptr && !known; app = app->get_parent()) {
      known = app->get_option_no_throw(name) != nullptr;
    }
    if (known) continue;
    std::string closest;
    // A candidate must be strictly closer than the best so far, so on a tie the first name in
    // declaration order wins.
    std::size_t best = 3;  // suggest only names at most two edits away
    for (const CLI::Option* opt : command.get_options()) {
      for (const std::string& lname : opt->get_lnames()) {
        const std::size_t d = edit_distance(name, "--" + lname);
        if (d < best) {
          best = d;
          closest = "--" + lname;
        }
      }
    }
    return "unknown option " + name + (closest.empty() ? "" : " (did you mean " + closest + "?)");
  }
  return {};
}

}  // namespace

int run(int argc, const char* const* argv, Context& ctx) {
  CLI::App app{"quarvel-tools: build and inspect quarvel distribution trees", "quarvel-tools"};
  app.set_version_flag("--version", "quarvel-tools " QUARVEL_VERSION_STRING);
  app.require_subcommand(1);
  Runner selected;
  for (auto registration : commands()) registration(app, selected);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::CallForVersion&) {
    ctx.out << app.version() << "\n";
    return kOk;
  } catch (const CLI::ParseError& e) {
    // An unknown command outranks everything; otherwise a mistyped option is named before the
    // parser's own message.
    const auto [command, unknown] = command_typed(app, argc, argv);
    std::string message = unknown.empty() ? unknown_option(*command, argc, argv) : "";
    if (message.empty()) message = unknown.empty() ? e.what() : "unknown command " + common::quoted_form(unknown);
    ctx.err << "error: " << one_line(message) << "\n";
    ctx.err << one_line(usage_line(*command)) << "\n";
    ctx.err << "run with --help for more" << std::endl;
    return kUsage;
  }
  // Parsing succeeded but no command's callback assigned a runner.
  if (!selected) {
    ctx.err << usage_line(app) << "\nrun with --help for more" << std::endl;
    return kUsage;
  }
  return selected(ctx);
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  // Decimal by default; a 0x or 0X prefix switches to hexadecimal. A bare "0x", an empty text or a
  // sign leaves nothing valid and gives nullopt.
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int value_of_c = common::hex_digit_value(c);
    // hex_digit_value accepts a-f, so decimal input rejects those digits here by comparing each
    // value against the base.
    if (value_of_c < 0 || static_cast<unsigned>(value_of_c) >= base) return std::nullopt;
    const auto digit = static_cast<unsigned>(value_of_c);
    // Overflow is refused before it happens. With max 0xFFFF, "65535" reaches 6553 with digit 5,
    // and (65535-5)/10 = 6553 lets it through, while "65536" has digit 6 and (65535-6)/10 = 6552 <
    // 6553, so it is refused.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

CLI::Validator u32_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // CLI11 takes an empty string as acceptance and any other text as the error message.
        return parse_u32(text) ? std::string{}
                               : "not a 32-bit number (0x-prefixed hexadecimal or decimal): " + text;
      },
      "NUMBER", "u32_number");
}

CLI::Validator landblock_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return parse_number(text, 0xFFFF) ? std::string{}
                                          : "not a landblock (0x0000 to 0xFFFF, hexadecimal or decimal): " + text;
      },
      "LB", "landblock_number");
}

CLI::Validator duration_text() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = common::parse_duration(text);
        return parsed ? std::string{} : common::quoted_form(text) + ": " + parsed.error();
      },
      "DURATION", "duration");
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  std::error_code absolute_ec, path_ec, dir_ec;
  // Both sides go through weakly_canonical, so "..", "." and symlinks in the existing parts of the
  // path are resolved before comparing.
  const auto where = std::filesystem::weakly_canonical(std::filesystem::absolute(path, absolute_ec), path_ec);
  const auto root = std::filesystem::weakly_canonical(dir, dir_ec);
  if (absolute_ec || path_ec || dir_ec) return false;
  // The comparison is by path components, so /a/bc is not within /a/b; a path equal to dir counts
  // as within.
  const auto [root_end, where_end] = std::mismatch(root.begin(), root.end(), where.begin(), where.end());
  (void)where_end;
  return root_end == root.end();
}

int write_out(Context& ctx, std::string_view data) {
  ctx.out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream is flushed before its state is tested, so a failure to write buffered data is also
  // reported.
  ctx.out.flush();
  if (!ctx.out) return fail(ctx, "cannot write to standard output");
  return kOk;
}

int fail(Context& ctx, std::string_view message) {
  ctx.err << "error: " << one_line(message) << std::endl;
  return kFailed;
}

void warn(Context& ctx, std::string_view message) {
  ctx.err << "warning: " << one_line(message) << std::endl;
}

std::string about_file(std::string_view path, std::string_view text) {
  return common::quoted_form(path) + ": " + std::string(text);
}

// Returns a refusal message, or nullopt when the input may be the expected kind.
std::optional<std::string> wrong_kind(std::string_view path, InputKind expected, std::string_view hint) {
  const char* wanted = expected == InputKind::QvaArchive    ? "a QVA archive"
                       : expected == InputKind::DatDatabase ? "a DAT database"
                                                            : "a tree's directory";
  auto refuse = [&](std::string_view is) {
    return about_file(path, fmt::format("{}, not {}{}{}{}", is, wanted, hint.empty() ? "" : " (",
                                        hint, hint.empty() ? "" : ")"));
  };
  struct stat st {};
  // A path that cannot be examined, or that holds a NUL, passes here, and the reader that opens it
  // later reports the error.
  if (path.find('\0') != std::string_view::npos || ::stat(std::string(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    if (expected == InputKind::Tree) return std::nullopt;
    std::error_code ec;
    const bool tree = std::filesystem::exists(std::filesystem::path(path) / "manifest.json", ec);
    return refuse(tree ? "a tree's directory" : "a directory");
  }
  // Devices, FIFOs and the like are refused only when a tree is wanted; for a file kind the reader
  // decides.
  if (!S_ISREG(st.st_mode)) return expected == InputKind::Tree ? std::optional(refuse("not a directory")) : std::nullopt;
  // The first bytes tell an archive, and the JSON files of a tree, from the rest.
  std::array<char, 4> head{};
  std::size_t got = 0;
  // Reads up to four bytes, retrying after EINTR and after short reads; an empty or unreadable
  // file leaves got below 4.
  if (const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    for (;;) {
      const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == head.size()) break;
    }
    ::close(fd);
  }
  const bool qva = got == 4 && std::memcmp(head.data(), "QVA\0", 4) == 0;
  if (qva) return expected == InputKind::QvaArchive ? std::nullopt : std::optional(refuse("a QVA archive"));
  if (expected == InputKind::Tree) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name == "manifest.json" || name == "manifest.sig") return refuse(fmt::format("a tree's {}", name));
    return refuse("a file");
  }
  // A leading '{' marks a JSON file, such as a tree's manifest.json, given where an archive or
  // database is wanted.
  if (got > 0 && head[0] == '{') return refuse("a JSON file");
  return std::nullopt;
}

std::string write_error_text(const dat::DatError& error) {
  // An I/O failure while writing is labelled as a write error. A binary-read error whose cause is
  // an IoError other than UnexpectedEof is labelled the same way; every other error keeps its own
  // text.
  if (const auto* io = error.get_if<dat::DatError::Io>()) return "write error: " + io->error.to_string();
  if (const auto* bin = error.get_if<dat::DatError::BinRead>()) {
    if (const auto* cause = std::get_if<common::IoError>(&bin->error.cause())) {
      if (cause->kind() != common::IoError::Kind::UnexpectedEof) {
        return "write error: " + cause->to_string();
      }
    }
  }
  return error.to_string();
}

void add_progress_option(CLI::App* cmd, ProgressMode& mode) {
  static const std::map<std::string, ProgressMode> kModes = {
      {"auto", ProgressMode::Auto}, {"always", ProgressMode::Always}, {"never", ProgressMode::Never}};
  // Only the three words are accepted; the enum's numeric values are not part of the contract.
  cmd->add_option_function<std::string>(
         "--progress", [&mode](const std::string& word) { mode = kModes.at(word); },
         "Progress display on stderr: auto (when a terminal), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
      ->type_name("MODE")
      ->option_text("MODE");
}

Progress::Progress(Context& ctx, ProgressMode mode, std::string label, std::uint64_t total)
    : ctx_(ctx),
      enabled_(mode == ProgressMode::Always || (mode == ProgressMode::Auto && ctx.err_is_terminal)),
      label_(std::move(label)),
      total_(total) {}

Progress::~Progress() { finish(); }

void Progress::update(std::uint64_t done) {
  if (!enabled_ || finished_) return;
  // Redraw at most ~200 times over the whole run.
  const std::uint64_t step = std::max<std::uint64_t>(1, total_ / 200);
  // Reaching the total is always drawn, whatever the step.
  if (done != total_ && done < last_shown_ + step) return;
  last_shown_ = done;
  ctx_.err << fmt::format("\r{} {}/{}", label_, done, total_) << std::flush;
}

void Progress::finish() {
  if (!enabled_ || finished_) return;
  // Set first, so the destructor's later call after an explicit finish draws nothing more.
  finished_ = true;
  // The final line shows total/total and ends the carriage-return redraws with a newline, whatever
  // count was last drawn.
  ctx_.err << fmt::format("\r{} {}/{}\n", label_, total_, total_) << std::flush;
}

}  // namespace quarvel::tools::cli
