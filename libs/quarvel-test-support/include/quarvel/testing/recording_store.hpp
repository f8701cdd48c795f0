#pragma once
// A store that lists every file asked of it (fetches, streams, batches), then passes the
// request on: what a command fetched, in the order it asked.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/store.hpp"

namespace quarvel::tools::testing {

class RecordingStore final : public client::Store {
 public:
  explicit RecordingStore(std::unique_ptr<client::Store> inner) : inner_(std::move(inner)) {}
  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return inner_->local_path(rel);
  }
  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max) override {
    fetched.emplace_back(rel);
    return inner_->fetch(rel, max);
  }
  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    fetched.emplace_back(rel);
    return inner_->stream(rel, sink);
  }
  void fetch_many(std::span<const client::FetchRequest> requests, std::size_t parallel,
                  const client::FetchDone& on_done) override {
    for (const auto& r : requests) fetched.push_back(r.rel);
    inner_->fetch_many(requests, parallel, on_done);
  }

  /// How many of the files asked for start with `prefix`.
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(fetched.begin(), fetched.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
  }

  std::vector<std::string> fetched;

 private:
  std::unique_ptr<client::Store> inner_;
};

}  // namespace quarvel::tools::testing
