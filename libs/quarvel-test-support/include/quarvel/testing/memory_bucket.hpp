// A bucket in memory behind the S3 writer interface: what publish and prune do to a
// bucket, seen object by object, with a clock the test sets, every upload in order, and
// failures injected where a test wants them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/publish/s3_writer.hpp"

namespace quarvel::tools::testing {

class MemoryBucket final : public publish::S3Writer {
 public:
  struct Object {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
    std::string cache_control;
    std::int64_t last_modified = 0;
  };

  MemoryBucket() : where_{"bucket", "tree/"} {}

  std::map<std::string, Object> objects;  // by key relative to the prefix
  std::vector<std::string> puts;          // keys uploaded, in order
  std::vector<std::string> removes;       // keys deleted, in order
  std::int64_t clock = 1'000'000;         // the LastModified of the next upload
  /// Fails the upload of a key (after the store's own retries), storing nothing.
  std::function<bool(std::string_view rel)> fail_put;
  /// Fails the delete of a key, keeping the object.
  std::function<bool(std::string_view rel)> fail_remove;
  std::optional<client::ClientError> fail_list;

  std::string location(std::string_view rel) const override { return where_.url(rel); }

  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max_size) override {
    ++counts_.get;
    const auto it = objects.find(std::string(rel));
    if (it == objects.end()) {
      return std::unexpected(client::ClientError{client::ClientError::Kind::NotFound,
                                                 fmt::format("{}: HTTP 404", location(rel))});
    }
    if (it->second.bytes.size() > max_size) {
      return std::unexpected(
          client::ClientError{client::ClientError::Kind::TooLarge, location(rel) + ": too large"});
    }
    return it->second.bytes;
  }

  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    auto bytes = fetch(rel, ~std::uint64_t{0});
    if (!bytes) return std::unexpected(bytes.error());
    sink(*bytes);
    return bytes->size();
  }

  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    ++counts_.head;
    const auto it = objects.find(std::string(rel));
    if (it == objects.end()) return std::nullopt;
    return it->second.bytes.size();
  }

  std::expected<std::vector<client::S3Object>, client::ClientError> list() override {
    counts_.list += objects.size() / 1000 + 1;
    if (fail_list) return std::unexpected(*fail_list);
    std::vector<client::S3Object> out;
    for (const auto& [rel, o] : objects) out.push_back({rel, o.bytes.size(), o.last_modified});
    return out;
  }

  std::expected<void, client::ClientError> put_object(const publish::PutRequest& request) override {
    ++counts_.put;
    if (fail_put && fail_put(request.rel)) {
      return std::unexpected(client::ClientError{
          client::ClientError::Kind::Failed, fmt::format("{}: HTTP 503", location(request.rel))});
    }
    puts.push_back(request.rel);
    objects[request.rel] = Object{{request.bytes.begin(), request.bytes.end()}, request.content_type,
                                  request.cache_control, clock};
    return {};
  }

  void put_many(std::span<const publish::PutRequest> requests, std::size_t parallel,
                const publish::PutDone& on_done) override {
    (void)parallel;
    for (std::size_t i = 0; i < requests.size(); ++i) on_done(i, put_object(requests[i]));
  }

  std::expected<void, client::ClientError> remove(std::string_view rel) override {
    ++counts_.del;
    if (fail_remove && fail_remove(rel)) {
      return std::unexpected(client::ClientError{client::ClientError::Kind::Failed,
                                                 fmt::format("{}: not deleted: AccessDenied", location(rel))});
    }
    removes.emplace_back(rel);
    objects.erase(std::string(rel));
    return {};
  }

  const client::S3Location& where() const override { return where_; }
  client::S3RequestCounts requests() const override { return counts_; }

  /// The keys held, sorted.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [rel, o] : objects) out.push_back(rel);
    return out;
  }

 private:
  client::S3Location where_;
  client::S3RequestCounts counts_;
};

}  // namespace quarvel::tools::testing
