/*
 * Writes the fixture archive and runs one pipeline over it for the scenarios. prepare_run creates
 * a scratch directory, writes fixture.qva into it and fills options that point the pipeline at
 * scratch/dist with the requested layout. shard_fixture and v2_shard_fixture then run layout 1 or
 * layout 2 and return the scratch directory together with the result, so the written tree lasts as
 * long as the fixture value. A failing step records its GoogleTest failure before returning false
 * or empty, so callers only need to check for absence.
 */
#include "fixture.hpp"

#include <span>
#include <utility>

#include "check.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::sharding {
namespace {

// Reinterprets the text's characters as bytes without copying, so the span borrows the text's
// storage.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// A fresh scratch directory holding fixture.qva, and the options that run a pipeline
/// from it into scratch/dist (which the pipeline creates).
struct PreparedRun {
  common::ScratchDir scratch;
  tools::DatShardOptions options;
};

std::optional<PreparedRun> prepare_run(std::uint8_t layout) {
  common::ScratchDir scratch("sharding");
  // An empty path is taken to mean the scratch directory could not be created.
  if (scratch.path().empty()) {
    record_failure("tempdir");
    return std::nullopt;
  }
  // build_fixture_qva has already recorded its failure, so nothing more is recorded here.
  if (!build_fixture_qva(scratch / "fixture.qva")) return std::nullopt;

  tools::DatShardOptions options;
  options.output_dir = scratch / "dist";
  options.input = scratch / "fixture.qva";
  options.spawn_landblock = kFixtureSpawnLandblock;
  options.layout = layout;
  return PreparedRun{std::move(scratch), std::move(options)};
}

}  // namespace

// The set orders the keys and drops duplicates, so a key that appears twice in the table counts
// once.
std::set<dat::NamespacedKey> fixture_keys() {
  std::set<dat::NamespacedKey> keys;
  for (const auto& record : kFixtureRecords) {
    keys.insert({std::string(record.namespace_label), record.file_id});
  }
  return keys;
}

std::set<std::string> fixture_namespaces() {
  std::set<std::string> namespaces;
  for (const auto& record : kFixtureRecords) namespaces.emplace(record.namespace_label);
  return namespaces;
}

bool build_fixture_qva(const std::filesystem::path& path) {
  auto writer = dat::QvaStreamWriter::create(path);
  if (!writer) {
    record_failure(error_failure("create fixture QVA", writer.error()));
    return false;
  }
  // Stored raw, so every entry's comp_size equals its size.
  writer->set_compression(false);
  for (const auto& record : kFixtureRecords) {
    // The empty message makes the failure read "unexpected error: <error>".
    auto added = writer->add(record.namespace_label, record.file_id, 0, as_bytes(record.contents));
    if (!added) {
      record_failure(error_failure("", added.error()));
      return false;
    }
  }
  // finish consumes the writer, so it must not be used afterwards.
  if (auto finished = std::move(*writer).finish(); !finished) {
    record_failure(error_failure("finalize fixture QVA", finished.error()));
    return false;
  }
  return true;
}

std::optional<ShardFixture> shard_fixture() {
  auto run = prepare_run(1);
  if (!run) return std::nullopt;
  auto manifest = tools::shard_bundle(run->options);
  if (!manifest) {
    record_failure(error_failure("shard_bundle", manifest.error()));
    return std::nullopt;
  }
  return ShardFixture{std::move(run->scratch), std::move(*manifest)};
}

std::optional<V2ShardFixture> v2_shard_fixture() {
  auto run = prepare_run(2);
  if (!run) return std::nullopt;
  auto report = tools::shard_bundle_v2(run->options);
  if (!report) {
    record_failure(error_failure("shard_bundle_v2", report.error()));
    return std::nullopt;
  }
  // The output path is taken from the options before the scratch directory is moved into the
  // result.
  std::filesystem::path dist = run->options.output_dir;
  return V2ShardFixture{std::move(dist), std::move(run->scratch), std::move(*report)};
}

}  // namespace quarvel::sharding
