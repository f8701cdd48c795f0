// `verify`: every check a client relies on, over a whole distribution tree.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

struct VerifyArgs {
  std::string dist;
  bool json = false;
  ProgressMode progress = ProgressMode::Auto;
  std::string endpoint;
  TrustArgs trust;
};

// "1 problem", "3 problems".
std::string problems_text(std::size_t count) {
  return fmt::format("{} problem{}", count, count == 1 ? "" : "s");
}

int run_verify(Context& ctx, const VerifyArgs& args) {
  // DIST must name a distribution tree; an archive is turned away here, before anything is opened,
  // with wrong_kind's message.
  if (auto wrong = wrong_kind(args.dist, InputKind::Tree, "qva verify checks an archive")) return fail(ctx, *wrong);
  // With --trusted-key, a tree whose envelope does not check is refused before it is
  // read further; without, the envelope (if any) is compared with the tree as it is.
  auto opened = open_tree(args.dist, args.trust, args.endpoint);
  if (!opened) return fail(ctx, opened.error());
  // The store is dereferenced twice below to reach what verify_tree and inspect_envelope read;
  // both calls go through the same store.
  auto* fetcher = &opened->store;
  publish::EnvelopeStatus envelope;
  // With a trusted key, open_tree has already checked the envelope, so it is taken as present and
  // its problems stay empty; without one, inspect_envelope reads it and lists any pin mismatches.
  if (opened->trusted != nullptr) {
    envelope.present = true;
    envelope.envelope = opened->trusted->envelope();
  } else {
    envelope = publish::inspect_envelope(**fetcher);
  }

  // The progress bar is made on the first callback, because only then is the byte total known; if
  // verify_tree never reports, no bar appears and finish is skipped.
  std::unique_ptr<Progress> progress;
  auto report = publish::verify_tree(**fetcher, [&](std::uint64_t done, std::uint64_t total) {
    if (!progress) progress = std::make_unique<Progress>(ctx, args.progress, "verify bytes", total);
    progress->update(done);
  });
  if (progress) progress->finish();
  // Envelope problems follow the tree's own, and report.ok() counts both from here on.
  report.problems.insert(report.problems.end(), envelope.problems.begin(), envelope.problems.end());
  const bool checked = opened->trusted != nullptr;
  // The trusted state is committed only when every check passed, envelope included; a failing
  // commit becomes one more problem and so fails the run.
  if (checked && report.ok()) {
    if (auto recorded = opened->trusted->commit(); !recorded) report.problems.push_back(recorded.error().message);
  }
  // The closing phrase depends on two things: checked and ok gives "signature and pins checked";
  // checked with problems gives "signature checked"; unchecked gives match or mismatch from the
  // envelope's own problems.
  std::string signed_line;
  if (!envelope.present) {
    signed_line = "unsigned: no manifest.sig";
  } else if (!envelope.envelope) {
    signed_line = "signed: the envelope does not read";
  } else {
    const auto& p = envelope.envelope->payload;
    // The key shown is the trusted key's signer when checked, else the key id the payload claims.
    signed_line = fmt::format("signed: version {}, expires {}, key {}, tree {}; {}", p.version,
                              client::format_utc(p.expires), checked ? opened->trusted->signer() : p.key_id, p.tree_id,
                              checked ? (report.ok() ? "signature and pins checked" : "signature checked")
                              : envelope.problems.empty() ? "pins match; signature not checked (no --trusted-key)"
                                                          : "pins do not match");
  }

  std::string text;
  if (args.json) {
    nlohmann::ordered_json json;
    json["ok"] = report.ok();
    json["records"] = report.records;
    json["shards"] = report.shards;
    if (report.packs) json["packs"] = *report.packs;  // only for a tree with packs
    // null where the directory could not be listed (over HTTP).
    json["unreferenced"] = report.unreferenced ? nlohmann::ordered_json(*report.unreferenced)
                                               : nlohmann::ordered_json(nullptr);
    json["problems"] = report.problems;
    json["signed"] = envelope.present;
    // Whether a trusted key's signature was checked and every pin matched.
    json["signature_checked"] = checked && report.ok();
    // This is true only for an envelope that is present, readable and free of pin problems,
    // whether or not a trusted key was given.
    json["envelope_matches"] = envelope.present && envelope.envelope && envelope.problems.empty();
    if (envelope.envelope) {
      const auto& p = envelope.envelope->payload;
      json["envelope"] = {{"version", p.version},
                          {"expires", client::format_utc(p.expires)},
                          {"key_id", checked ? opened->trusted->signer() : p.key_id},
                          {"tree_id", p.tree_id}};
    } else {
      json["envelope"] = nullptr;
    }
    // Problems quote paths and labels, which need not be UTF-8; replace rather than throw.
    text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    // Text output is each problem on its own line, then the signed line, then one summary line,
    // e.g. "ok: layout …, 120 records, 16 shards, 4096 bytes hashed" or, with two problems, "2
    // problems: …".
    for (const auto& p : report.problems) text += p + "\n";
    text += signed_line + "\n";
    text += fmt::format("{}: layout {}, {} records, {} shards{}, {} bytes hashed{}{}\n",
                        report.ok() ? "ok" : problems_text(report.problems.size()),
                        report.layout, report.records, report.shards,
                        report.packs ? fmt::format(", {} packs", *report.packs) : "", report.bytes_hashed,
                        report.unreferenced
                            ? fmt::format(", {} unreferenced shard files", *report.unreferenced)
                            : "",
                        report.links_checked ? "" : "; links not checked (not a local directory)");
  }
  // The report is written before the failure is returned, so it shows even when verification
  // fails; a write error returns its own code first.
  if (const int written = write_out(ctx, text); written != kOk) return written;
  if (!report.ok()) {
    // The failure line gives the quoted DIST and the problem count.
    return fail(ctx, fmt::format("{}: {}", common::quoted_form(args.dist), problems_text(report.problems.size())));
  }
  return kOk;
}

}  // namespace

void register_verify(CLI::App& app, Runner& selected) {
  // A shared_ptr keeps the arguments alive after registration; CLI11 writes into them at parse
  // time and the runner reads them later.
  auto args = std::make_shared<VerifyArgs>();
  CLI::App* cmd = app.add_subcommand(
      "verify", "Check a whole distribution tree: manifest, catalogs, links, shards, boot pack, packs");
  cmd->add_option("DIST", args->dist, "The tree: a directory, an http(s):// base URL, or s3://BUCKET/PREFIX (credentials and endpoint from AWS_* variables)")->required();
  cmd->add_flag("--json", args->json, "One JSON object on stdout");
  add_progress_option(cmd, args->progress);
  cmd->add_option("--endpoint", args->endpoint,
                  "The S3 endpoint of an s3:// tree (default: AWS_ENDPOINT_URL, else AWS itself)")
      ->option_text("URL");
  add_trust_options(cmd, args->trust);
  // The callback runs only when verify is the chosen subcommand; `selected` is captured by
  // reference, so it must outlive parsing.
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_verify(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
