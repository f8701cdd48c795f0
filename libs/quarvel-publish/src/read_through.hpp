/*
 * A template that gives any Writer the read side of client::Store by forwarding each read call to
 * a reader store it owns. The writer type supplies the writes. A subclass may still override a
 * read, as Bucket does with location.
 */
#pragma once
// A writer reads what it writes through the client's store of the same place: the read
// calls of client::Store, passed on to that store.

#include <sys/types.h>

#include <memory>
#include <utility>

#include "quarvel/client/store.hpp"

namespace quarvel::publish {

template <class Writer>
class ReadThrough : public Writer {
 public:
  // Takes ownership of the reader; every forwarding call dereferences it, so it must not be null.
  explicit ReadThrough(std::unique_ptr<client::Store> reader) : reader_(std::move(reader)) {}

  std::string location(std::string_view rel) const override { return reader_->location(rel); }
  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max_size) override {
    return reader_->fetch(rel, max_size);
  }
  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    return reader_->stream(rel, sink);
  }
  std::expected<std::uint64_t, client::ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                                   const client::ChunkSink& sink) override {
    return reader_->stream_at_most(rel, max_size, sink);
  }
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return reader_->local_path(rel);
  }
  std::vector<common::FileIdentity> files_read() const override { return reader_->files_read(); }
  void fetch_many(std::span<const client::FetchRequest> requests, std::size_t parallel,
                  const client::FetchDone& on_done) override {
    reader_->fetch_many(requests, parallel, on_done);
  }

 private:
  std::unique_ptr<client::Store> reader_;
};

}  // namespace quarvel::publish
