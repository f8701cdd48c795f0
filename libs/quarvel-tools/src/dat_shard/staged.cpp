/*
 * Stages manifest.json and manifest.sig as `PendingFile`s under temporary names, and their
 * `commit` methods rename them into place. `stage_manifest` stages no file when the manifest in
 * place equals the new text apart from its generation time; it then reuses that time.
 * `stage_index_boot_pack` adapts an `InputIndex` into the lookup and read callbacks that
 * `stage_boot_pack` takes.
 */
#include "staged.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "quarvel/common/file.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::tools::detail {

namespace {

constexpr std::string_view kManifestName = manifest::kManifestFile;

// The generation time of a manifest text written by this program: the first
// "generated_at" member, which precedes every nested one.
std::optional<std::string> generated_at_of(std::string_view text) {
  // The key is 17 characters, so the value starts 17 past the match. The value runs to the next
  // quote, and a value longer than 64 characters gives `nullopt`.
  constexpr std::string_view kKey = "\"generated_at\": \"";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kKey.size();
  const auto end = text.find('"', start);
  if (end == std::string_view::npos || end - start > 64) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

}  // namespace

ToolResult<void> StagedManifest::commit(const std::filesystem::path& output_dir) {
  if (!pending) return {};
  // `pending` is reset after the move, so a second `commit` returns success without renaming
  // again.
  auto committed = std::move(*pending).commit();
  pending.reset();
  if (!committed) {
    return std::unexpected(ToolError::validation(fmt::format(
        "write {}: {}", quoted(output_dir / kManifestName), committed.error().to_string())));
  }
  return {};
}

ToolResult<void> StagedEnvelope::commit(const std::filesystem::path& output_dir) {
  if (!pending) return {};
  auto committed = std::move(*pending).commit();
  pending.reset();
  if (!committed) {
    return std::unexpected(ToolError::validation(fmt::format(
        "write {}: {}", quoted(output_dir / manifest::kEnvelopeFile), committed.error().to_string())));
  }
  return {};
}

ToolResult<StagedEnvelope> stage_envelope(const std::filesystem::path& output_dir, const SignFn& sign,
                                          const StagedTree& tree) {
  StagedEnvelope staged;
  // With no sign function, or a sign result without text, nothing is staged and the envelope in
  // place is left alone.
  if (!sign) return staged;
  QUARVEL_TRY(const auto text, sign(tree));
  if (!text) return staged;
  const auto path = output_dir / manifest::kEnvelopeFile;
  auto fail = [&](const common::IoError& e) {
    return std::unexpected(ToolError::validation(fmt::format("write {}: {}", quoted(path), e.to_string())));
  };
  auto pending = PendingFile::create(path);
  if (!pending) return fail(pending.error());
  if (auto written = pending->write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      !written) {
    return fail(written.error());
  }
  staged.pending.emplace(std::move(*pending));
  return staged;
}

ToolResult<StagedManifest> stage_manifest(
    const std::filesystem::path& output_dir, const std::string& generated_at, bool unchanged,
    const std::function<std::string(const std::string& generated_at)>& serialise) {
  const auto path = output_dir / kManifestName;
  StagedManifest staged;
  staged.text = serialise(generated_at);
  staged.generated_at = generated_at;
  if (unchanged) {
    // Read only a manifest of about the new one's size: any other differs anyway.
    struct stat st {};
    // The old time is at most 64 characters, so a file longer than the new text plus 64 cannot
    // match and is not read.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= staged.text.size() + 64) {
      if (auto old = common::read_file(path)) {
        const std::string_view old_text(reinterpret_cast<const char*>(old->data()), old->size());
        if (auto old_time = generated_at_of(old_text)) {
          // The new text is rebuilt with the old time and compared byte for byte. This call also
          // runs the caller's callback, which overwrites its `generated_at`.
          std::string same = serialise(*old_time);
          if (same == old_text) {
            staged.text = std::move(same);
            staged.generated_at = std::move(*old_time);
            // `pending` stays empty, so `commit` leaves manifest.json untouched.
            return staged;
          }
        }
      }
    }
  }
  auto fail = [&](const common::IoError& e) {
    return std::unexpected(ToolError::validation(fmt::format("write {}: {}", quoted(path), e.to_string())));
  };
  auto pending = PendingFile::create(path);
  if (!pending) return fail(pending.error());
  if (auto written = pending->write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(staged.text.data()), staged.text.size()));
      !written) {
    return fail(written.error());
  }
  staged.pending.emplace(std::move(*pending));
  return staged;
}

}  // namespace quarvel::tools::detail

#include "pipeline_steps.hpp"

namespace quarvel::tools::detail {

ToolResult<StagedBootPack> stage_index_boot_pack(const InputIndex& index, std::uint32_t landblock,
                                                 const std::filesystem::path& output_dir,
                                                 const ProgressFn& progress) {
  const IndexSource source(index);
  const BootInput input{
      source,
      [&](const dat::NamespacedKey& key) { return index.find(key.namespace_label, key.file_id).has_value(); },
      [&](const dat::NamespacedKey& key) -> ToolResult<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> buffer;
        // The `find` result is dereferenced without a check, so this expects a key that the index
        // holds.
        QUARVEL_TRY(const auto bytes, index.read(*index.find(key.namespace_label, key.file_id), buffer));
        // The buffer is trimmed to the length the read returned.
        buffer.resize(bytes.size());
        return buffer;
      }};
  return stage_boot_pack(input, landblock, output_dir, progress);
}

}  // namespace quarvel::tools::detail
