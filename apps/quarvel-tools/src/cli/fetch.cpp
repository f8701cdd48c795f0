// `fetch`: records, a model's closure or a landblock's through the client's request
// engine, one file per record (DIR/SLUG/0xID.bin), every byte checked as a game's client
// checks it. --json tells what it cost: the requests the store was asked for and their
// bytes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/client/counting_store.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;

// Holds the parsed options until run_fetch reads them; KEY, --model and --landblock exclude one
// another, and the callback refuses a run with none of them. An unset `jobs` leaves the client's
// own parallelism in place, and `trust` feeds both the HTTP options and the client's trusted keys.
struct FetchArgs {
  std::string dist;
  std::vector<std::string> keys;
  std::optional<std::string> model;
  std::optional<std::string> landblock;
  std::string output_dir;
  std::optional<std::size_t> jobs;
  std::string endpoint;
  bool json = false;
  TrustArgs trust;
};

// One record put on disk: its shard key as text, which is also the sort key of the report, and the
// number of bytes written for it.
struct Written {
  std::string key;
  std::uint64_t size = 0;
};

// Where a record lands: DIR/SLUG/0xID.bin, the layout of a tree's convention links.
fs::path record_path(const fs::path& dir, const client::RecordKey& key) {
  return dir / manifest::namespace_slug(key.namespace_label) / manifest::link_name(key.file_id);
}

// Opens the store and wraps it in a counter, opens the client on top, submits one closure, one
// landblock or one request per key, then drains completions, writing each record as it arrives.
// Only after every request has completed is a failure reported or the summary printed.
int run_fetch(Context& ctx, const FetchArgs& args) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<client::RecordKey> keys;
  for (const std::string& text : args.keys) {
    auto key = manifest::parse_shard_key(text);  // validated by the parser
    keys.push_back({key->first, key->second});
  }

  // The trust options turn into HTTP options first; the same options go both to open_store and to
  // the client, so both transports are set up alike.
  auto http_or = http_options(args.trust);
  if (!http_or) return fail(ctx, http_or.error());
  const client::HttpOptions http = std::move(*http_or);
  auto store = client::open_store(args.dist, args.endpoint, http);
  if (!store) return fail_with(ctx, store.error());
  // Nothing is written inside a local tree, whatever the spelling of DIR.
  if (const auto manifest_path = (*store)->local_path(client::kManifestPath)) {
    // The tree's root is taken as the directory holding the manifest, so an output directory at or
    // below that root is refused before any request is made.
    if (lies_within(fs::path(args.output_dir), manifest_path->parent_path())) {
      return fail_file(ctx, args.output_dir, "the output directory lies inside the tree; refusing to write into it");
    }
  }
  // The counter is reached through this reference after ownership of the wrapper passes to the
  // client, so that --json and the text summary can report requests and bytes fetched.
  auto counting = std::make_unique<client::CountingStore>(std::move(*store));
  client::CountingStore& counter = *counting;

  client::ClientOptions options;
  options.http = http;
  options.s3_endpoint = args.endpoint;
  options.state_dir = args.trust.state_dir;
  for (const std::string& key : args.trust.keys) options.trusted_key_files.emplace_back(key);
  if (args.jobs) options.parallel = *args.jobs;
  auto opened = client::Client::open(std::move(counting), std::move(options));
  if (!opened) return fail_with(ctx, opened.error());
  client::Client& client = **opened;

  // The loop below ends when this map is empty; each completion erases its own id, whichever of
  // the three kinds of request it answers.
  std::map<client::RequestId, std::size_t> pending;  // request -> index into `keys` (closures: npos)
  if (args.model) {
    pending.emplace(client.submit_closure(*parse_u32(*args.model)), std::string::npos);
  } else if (args.landblock) {
    pending.emplace(client.submit_landblock(*parse_u32(*args.landblock)), std::string::npos);
  } else {
    for (std::size_t i = 0; i < keys.size(); ++i) pending.emplace(client.submit(keys[i]), i);
  }

  std::vector<Written> written;
  std::vector<std::string> absent;  // keys a closure reached that the tree does not hold
  std::uint64_t total = 0;
  const fs::path dir(args.output_dir);
  // Creates DIR/SLUG first and then publishes the file whole; a directory or publish error comes
  // back as a message, and success is recorded in `written` and in `total`, which counts bytes
  // written, not bytes fetched.
  const auto write_record = [&](const client::RecordKey& key, std::span<const std::uint8_t> bytes)
      -> std::optional<std::string> {
    const fs::path path = record_path(dir, key);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return about_file(path.parent_path().string(), ec.message());
    if (auto published = common::publish_file(path, bytes); !published) {
      return about_file(path.string(), published.error().to_string());
    }
    written.push_back({manifest::format_shard_key(key.namespace_label, key.file_id), bytes.size()});
    total += bytes.size();
    return std::nullopt;
  };

  std::optional<std::string> failure;
  // After the first failure the loop keeps polling and erasing ids without writing anything more,
  // so every outstanding request is drained before the error is returned.
  while (!pending.empty()) {
    // Takes at most 64 completions per call and waits at most 100 ms when none is ready, then
    // comes back round while requests remain.
    for (client::Completion& done : client.poll(64, std::chrono::milliseconds(100))) {
      pending.erase(done.id);
      if (failure) continue;
      if (done.status != client::CompletionStatus::Ok) {
        // A failed completion with no error attached is reported as cancelled.
        failure = done.error ? done.error->message : std::string("cancelled");
        continue;
      }
      // A completion that is not a closure carries one record's bytes directly.
      if (!done.closure) {
        failure = write_record(done.key, done.bytes);
        continue;
      }
      for (client::ClosureRecord& record : done.records) {
        if (failure) break;
        if (record.bytes) {
          failure = write_record(record.key, *record.bytes);
          continue;
        }
        // Bytes left out of the completion (past its memory bound) are fetched again;
        // a key the tree does not hold is reported, as the walk skips it.
        auto bytes = client.get(record.key.namespace_label, record.key.file_id);
        if (bytes) {
          failure = write_record(record.key, *bytes);
        } else if (bytes.error().kind == client::ClientError::Kind::NotFound) {
          absent.push_back(manifest::format_shard_key(record.key.namespace_label, record.key.file_id));
        } else {
          failure = bytes.error().message;
        }
      }
    }
  }
  // Files already published before the failure stay on disk; only the error is printed.
  if (failure) return fail(ctx, *failure);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Sorting by key text makes the listing independent of the order in which completions arrived.
  std::sort(written.begin(), written.end(), [](const Written& a, const Written& b) { return a.key < b.key; });
  if (args.json) {
    nlohmann::ordered_json json;
    json["records"] = written.size();
    json["bytes"] = total;
    // These come from the counting store: what the store itself was asked for, which can differ
    // from the record count and `total` written above.
    json["requests"] = counter.requests();
    json["bytes_fetched"] = counter.bytes();
    json["absent"] = absent;
    json["seconds"] = seconds;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const Written& w : written) files.push_back({{"key", w.key}, {"size", w.size}});
    json["files"] = std::move(files);
    return write_out(ctx, json.dump(2) + "\n");
  }
  // For example, three records of 100 bytes each fetched in two requests give "3 records, 300
  // bytes into DIR: 2 requests, ... bytes fetched, ... s", followed by one "absent" line per
  // missing key.
  std::string text = fmt::format("{} records, {} bytes into {}: {} requests, {} bytes fetched, {:.2f} s\n",
                                 written.size(), total, common::quoted_form(args.output_dir), counter.requests(),
                                 counter.bytes(), seconds);
  for (const std::string& key : absent) text += fmt::format("absent {}\n", key);
  return write_out(ctx, text);
}

}  // namespace

void register_fetch(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<FetchArgs>();
  CLI::App* cmd = app.add_subcommand(
      "fetch", "Fetch records, a model's closure or a landblock's through the client's request engine, "
               "one checked file per record (DIR/SLUG/0xID.bin)");
  cmd->add_option("DIST", args->dist,
                  "The tree: a directory, an http(s):// base URL, or s3://BUCKET/PREFIX")
      ->required();
  auto* keys = cmd->add_option("KEY", args->keys, "Records as NAMESPACE:0xID, e.g. eor/portal:0x0E000002")
                   ->check(CLI::Validator(
                       [](std::string& text) -> std::string {
                         auto key = manifest::parse_shard_key(text);
                         return key ? std::string() : key.error().to_string();
                       },
                       "KEY"));
  auto* model = cmd->add_option("--model", args->model, "The closure of this model (eor/portal id)")
                    ->check(u32_number())
                    ->type_name("ID");
  // The landblock uses its own validator, not u32_number as --model does.
  auto* landblock = cmd->add_option("--landblock", args->landblock,
                                    "What this landblock needs: 0x-prefixed hexadecimal or decimal, "
                                    "as --spawn-landblock")
                        ->check(landblock_number())
                        ->type_name("LB");
  // The three sources exclude one another in pairs; giving none of them is caught in the callback
  // below.
  keys->excludes(model)->excludes(landblock);
  model->excludes(landblock);
  cmd->add_option("--output-dir", args->output_dir, "Where the records are written")->required()->type_name("DIR");
  cmd->add_option("--jobs", args->jobs, "Transfers at once (default 16)")->check(CLI::Range(1u, 1024u));
  cmd->add_option("--endpoint", args->endpoint, "The S3 endpoint of an s3:// tree (default: AWS_ENDPOINT_URL)")
      ->type_name("URL");
  cmd->add_flag("--json", args->json, "One JSON object on stdout: records, bytes, requests made and bytes fetched");
  add_trust_options(cmd, args->trust);
  cmd->callback([&selected, args] {
    // At least one source is required, so the run never starts with nothing to submit.
    if (args->keys.empty() && !args->model && !args->landblock) {
      throw CLI::ValidationError("give KEY..., --model ID or --landblock LB");
    }
    selected = [args](Context& ctx) { return run_fetch(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
