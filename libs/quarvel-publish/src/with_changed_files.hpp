#pragma once
// A source store that answers for the files a tree's changed-files file holds from it,
// and passes every other request on: a copy brought up to date fetches its changed
// catalogs, closure index, pack index and boot pack in the one request for that file.
// Whatever it answers is checked by the caller as a fetched file would be.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quarvel/client/packs.hpp"
#include "quarvel/client/store.hpp"

namespace quarvel::publish {

class WithChangedFiles final : public client::Store {
 public:
  explicit WithChangedFiles(client::Store& inner) : inner_(inner) {}

  /// From now on, answers for the files of `changed`.
  void take(client::ChangedFilesFile changed) { changed_ = std::move(changed); }
  [[nodiscard]] const client::ChangedFilesFile* changed() const { return changed_ ? &*changed_ : nullptr; }

  std::string location(std::string_view rel) const override { return inner_.location(rel); }
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return inner_.local_path(rel);
  }
  std::vector<common::FileIdentity> files_read() const override { return inner_.files_read(); }

  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max_size) override {
    if (const auto held = find(rel, max_size)) return std::vector<std::uint8_t>(held->begin(), held->end());
    return inner_.fetch(rel, max_size);
  }
  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    if (const auto held = find(rel, ~std::uint64_t{0})) {
      if (!held->empty()) sink(*held);
      return held->size();
    }
    return inner_.stream(rel, sink);
  }
  std::expected<std::uint64_t, client::ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                                   const client::ChunkSink& sink) override {
    if (const auto held = find(rel, max_size)) {
      if (!held->empty()) sink(*held);
      return held->size();
    }
    return inner_.stream_at_most(rel, max_size, sink);
  }
  void fetch_many(std::span<const client::FetchRequest> requests, std::size_t parallel,
                  const client::FetchDone& on_done) override {
    std::vector<client::FetchRequest> rest;
    std::vector<std::size_t> index;  // of each of the rest, in `requests`
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (const auto held = find(requests[i].rel, requests[i].max_size)) {
        on_done(i, std::vector<std::uint8_t>(held->begin(), held->end()));
      } else {
        rest.push_back(requests[i]);
        index.push_back(i);
      }
    }
    if (rest.empty()) return;
    inner_.fetch_many(rest, parallel, [&](std::size_t i, client::FetchResult r) { on_done(index[i], std::move(r)); });
  }
  void fetch_fed(client::FetchFeed& feed, std::size_t parallel) override { inner_.fetch_fed(feed, parallel); }
  client::RangeStats fetch_ranges(std::span<const client::RangeRequest> requests, std::size_t parallel,
                                  const client::RangeSink& sink, const client::RangeDone& done) override {
    return inner_.fetch_ranges(requests, parallel, sink, done);
  }
  client::RangeSupport range_support() const override { return inner_.range_support(); }

 private:
  // The held bytes of `rel`, when held and not larger than `max_size` (a larger one is
  // left to the source, which answers it as too large).
  std::optional<std::span<const std::uint8_t>> find(std::string_view rel, std::uint64_t max_size) const {
    if (!changed_) return std::nullopt;
    const auto it = changed_->files.find(std::string(rel));
    if (it == changed_->files.end() || it->second.size() > max_size) return std::nullopt;
    return it->second;
  }

  client::Store& inner_;
  std::optional<client::ChangedFilesFile> changed_;
};

}  // namespace quarvel::publish
