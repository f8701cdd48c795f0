#include "cli/cli.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

// The command groups, in the order --help lists them.
const std::vector<Registration>& commands() {
  static const std::vector<Registration> kCommands = {
      &register_gen_world, &register_dat_shard, &register_resolve, &register_verify,
      &register_qva, &register_dat, &register_catalog, &register_deps,
  };
  return kCommands;
}

}  // namespace

int run(int argc, const char* const* argv, Context& ctx) {
  CLI::App app{"quarvel-tools: build and inspect quarvel distribution trees", "quarvel-tools"};
  app.set_version_flag("--version", "quarvel-tools 0.1.0");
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
    ctx.err << e.what() << "\n";
    ctx.err << "usage: quarvel-tools <command> [options]; run with --help for more" << std::endl;
    return kUsage;
  }
  if (!selected) {
    ctx.err << "usage: quarvel-tools <command> [options]; run with --help for more" << std::endl;
    return kUsage;
  }
  return selected(ctx);
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int value_of_c = common::hex_digit_value(c);
    if (value_of_c < 0 || static_cast<unsigned>(value_of_c) >= base) return std::nullopt;
    const auto digit = static_cast<unsigned>(value_of_c);
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

CLI::Validator u32_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return parse_u32(text) ? std::string{}
                               : "not a 32-bit number (0x-prefixed hexadecimal or decimal): " + text;
      },
      "NUMBER", "u32_number");
}

int write_out(Context& ctx, std::string_view data) {
  ctx.out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ctx.out.flush();
  if (!ctx.out) return fail(ctx, "cannot write to standard output");
  return kOk;
}

int fail(Context& ctx, std::string_view message) {
  ctx.err << "error: " << message << std::endl;
  return kFailed;
}

void add_progress_option(CLI::App* cmd, ProgressMode& mode) {
  static const std::map<std::string, ProgressMode> kModes = {
      {"auto", ProgressMode::Auto}, {"always", ProgressMode::Always}, {"never", ProgressMode::Never}};
  // Only the three words are accepted; the enum's numeric values are not part of the contract.
  cmd->add_option_function<std::string>(
         "--progress", [&mode](const std::string& word) { mode = kModes.at(word); },
         "Progress display on stderr: auto (when a terminal), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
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
  if (done != total_ && done < last_shown_ + step) return;
  last_shown_ = done;
  ctx_.err << fmt::format("\r{} {}/{}", label_, done, total_) << std::flush;
}

void Progress::finish() {
  if (!enabled_ || finished_) return;
  finished_ = true;
  ctx_.err << fmt::format("\r{} {}/{}\n", label_, total_, total_) << std::flush;
}

}  // namespace quarvel::tools::cli
