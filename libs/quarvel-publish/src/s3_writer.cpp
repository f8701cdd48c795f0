// The S3 writer: uploads, deletes, listings and HEADs built as signed requests of the
// client's session, and the session's own store for everything read.

#include "quarvel/publish/s3_writer.hpp"
#include "read_through.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace quarvel::publish {
namespace {

using client::S3Outcome;
using client::S3Request;

// A listing page of 1,000 keys is a few hundred kilobytes; a larger one is not a page.
constexpr std::uint64_t kMaxListPage = 8 << 20;
// Listings stop here rather than fill the memory with a server's endless pages.
constexpr std::size_t kMaxListedObjects = 20'000'000;

class Bucket final : public ReadThrough<S3Writer> {
 public:
  explicit Bucket(std::shared_ptr<client::S3Session> session)
      : ReadThrough(client::make_s3_store(session)), session_(std::move(session)) {}

  std::string location(std::string_view rel) const override { return session_->where().url(rel); }

  // ---- writing ----
  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    if (check_rel(rel)) return std::nullopt;
    S3Request op;
    op.method = "HEAD";
    op.rel = std::string(rel);
    auto r = session_->run_one(op);
    if (!r) return std::nullopt;
    return r->length;
  }

  std::expected<std::vector<S3Object>, ClientError> list() override {
    const S3Location& where = session_->where();
    std::vector<S3Object> all;
    std::string token;
    while (true) {
      // Parameters in code-point order of their names, each value encoded.
      S3Request op;
      if (!token.empty()) op.query += "continuation-token=" + client::s3::uri_encode(token, false) + "&";
      op.query += "list-type=2&max-keys=1000";
      op.query += "&prefix=" + client::s3::uri_encode(where.prefix, false);
      op.limit = kMaxListPage;
      auto r = session_->run_one(op);
      if (!r) return std::unexpected(r.error());
      const std::string_view body(reinterpret_cast<const char*>(r->body.data()), r->body.size());
      auto page = client::s3::parse_list_page(body, where.prefix);
      if (!page) return std::unexpected(list_error(page.error()));
      if (!all.empty() && !page->objects.empty() && page->objects.front().rel <= all.back().rel) {
        return std::unexpected(list_error("a page repeats or goes back over keys already listed"));
      }
      if (page->objects.size() > kMaxListedObjects - all.size()) {
        return std::unexpected(list_error(fmt::format("more than {} objects", kMaxListedObjects)));
      }
      std::move(page->objects.begin(), page->objects.end(), std::back_inserter(all));
      if (!page->truncated) break;
      if (page->next_token == token) {
        return std::unexpected(list_error("the continuation token does not move on"));
      }
      token = std::move(page->next_token);
    }
    return all;
  }

  std::expected<void, ClientError> put_object(const PutRequest& request) override {
    std::optional<std::expected<void, ClientError>> result;
    put_many(std::span(&request, 1), 1,
             [&](std::size_t, std::expected<void, ClientError> r) { result = std::move(r); });
    return std::move(*result);
  }

  void put_many(std::span<const PutRequest> requests, std::size_t parallel,
                const PutDone& on_done) override {
    std::vector<S3Request> ops;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const PutRequest& p = requests[i];
      if (auto bad = check_rel(p.rel)) {
        on_done(i, std::unexpected(*bad));
        continue;
      }
      S3Request op;
      op.method = "PUT";
      op.rel = p.rel;
      op.body = p.bytes;
      op.headers.push_back("Content-Type: " +
                           (p.content_type.empty() ? std::string("application/octet-stream") : p.content_type));
      if (!p.cache_control.empty()) op.headers.push_back("Cache-Control: " + p.cache_control);
      ops.push_back(std::move(op));
      index.push_back(i);
    }
    session_->run(ops, parallel, [&](std::size_t i, S3Outcome r) {
      if (!r) {
        on_done(index[i], std::unexpected(r.error()));
      } else {
        on_done(index[i], {});
      }
    });
  }

  std::expected<void, ClientError> remove(std::string_view rel) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    S3Request op;
    op.method = "DELETE";
    op.rel = std::string(rel);
    auto r = session_->run_one(op);
    if (!r && r.error().kind != ClientError::Kind::NotFound) return std::unexpected(r.error());
    return {};
  }

  const S3Location& where() const override { return session_->where(); }
  S3RequestCounts requests() const override { return session_->requests(); }

  void corrupt_uploads() { session_->corrupt_bodies_for_testing(); }

 private:
  std::optional<ClientError> check_rel(std::string_view rel) const {
    if (auto reason = client::unsafe_relative_path(rel)) {
      return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", location(rel), *reason)};
    }
    return std::nullopt;
  }

  ClientError list_error(std::string_view what) const {
    return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", session_->where().url(), what)};
  }

  std::shared_ptr<client::S3Session> session_;
};

std::string content_type_of(std::string_view rel) {
  if (rel.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::expected<void, ClientError> S3Writer::put(std::string_view rel, std::span<const std::uint8_t> bytes,
                                               bool keep_existing) {
  if (keep_existing) {
    if (auto size = size_of(rel); size && *size == bytes.size()) return {};
  }
  PutRequest request;
  request.rel = std::string(rel);
  request.bytes = bytes;
  request.content_type = content_type_of(rel);
  return put_object(request);
}

std::expected<std::optional<std::map<std::string, std::uint64_t>>, ClientError> S3Writer::list_sizes() {
  auto objects = list();
  if (!objects) return std::unexpected(objects.error());
  std::map<std::string, std::uint64_t> sizes;
  for (auto& object : *objects) sizes.emplace(std::move(object.rel), object.size);
  return sizes;
}

std::expected<void, ClientError> S3Writer::put_link(std::string_view rel, std::string_view) {
  return std::unexpected(ClientError{ClientError::Kind::Failed,
                                     fmt::format("{}: a bucket holds no symbolic links", location(rel))});
}

std::expected<std::unique_ptr<S3Writer>, ClientError> make_s3_writer(const S3Location& location,
                                                                     client::S3Config config,
                                                                     client::HttpOptions options) {
  auto session = client::open_s3_session(location, std::move(config), options);
  if (!session) return std::unexpected(session.error());
  return std::make_unique<Bucket>(std::move(*session));
}

void corrupt_uploads_for_testing(S3Writer& writer) {
  if (auto* bucket = dynamic_cast<Bucket*>(&writer)) bucket->corrupt_uploads();
}

}  // namespace quarvel::publish
