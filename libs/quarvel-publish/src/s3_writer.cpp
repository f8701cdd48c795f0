// The S3 writer: uploads, deletes, listings and HEADs built as signed requests of the
// client's session, and the session's own store for everything read.

#include "quarvel/publish/s3_writer.hpp"
#include "read_through.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

namespace quarvel::publish {
namespace {

using client::S3Outcome;
using client::S3Request;

// A listing page of 1,000 keys is a few hundred kilobytes; a larger one is not a page.
constexpr std::uint64_t kMaxListPage = 8 << 20;
// Listings stop here rather than fill the memory with a server's endless pages.
constexpr std::size_t kMaxListedObjects = 20'000'000;
// S3 takes at most this many keys in one DeleteObjects request.
constexpr std::size_t kMaxDeleteKeys = 1000;
// A quiet DeleteObjects answer lists only the keys that failed, each with a short code:
// at most a thousand keys of at most 1,024 bytes.
constexpr std::uint64_t kMaxDeleteAnswer = 4 << 20;

// Escapes the five XML special characters so that keys containing them still form a well-formed
// body; every other byte is copied as it is.
void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
}

// The body of a quiet DeleteObjects request for the keys `members` of `rels`.
std::vector<std::uint8_t> delete_body(std::string_view prefix, std::span<const std::string> rels,
                                      std::span<const std::size_t> members) {
  // Each key is the bucket prefix followed by the relative path, both escaped.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
  for (const std::size_t i : members) {
    xml += "<Object><Key>";
    append_xml_text(xml, prefix);
    append_xml_text(xml, rels[i]);
    xml += "</Key></Object>";
  }
  xml += "</Delete>";
  return {xml.begin(), xml.end()};
}

// The Content-MD5 header's value: the body's MD5 in base64. Empty when OpenSSL cannot
// compute it.
std::string content_md5(std::span<const std::uint8_t> body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) return {};
  // EVP_EncodeBlock writes 24 base64 characters and a terminating NUL for 16 input bytes, which
  // fits in 32.
  unsigned char text[32] = {};  // 4 * ceil(16 / 3) = 24 characters and a NUL
  const int n = EVP_EncodeBlock(text, digest, 16);
  // A negative length from the encoder gives an empty string rather than an out-of-range size.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(std::max(n, 0)));
}

// Bucket reads through an S3 store made from the same session that signs its writes, so reads and
// writes share location and credentials.
class Bucket final : public ReadThrough<S3Writer> {
 public:
  explicit Bucket(std::shared_ptr<client::S3Session> session)
      : ReadThrough(client::make_s3_store(session)), session_(std::move(session)) {}

  std::string location(std::string_view rel) const override { return session_->where().url(rel); }

  // ---- writing ----
  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    // An unsafe path and any HEAD failure both give nullopt, so a missing object and an error look
    // the same to callers.
    if (check_rel(rel)) return std::nullopt;
    S3Request op;
    op.method = "HEAD";
    op.rel = std::string(rel);
    auto r = session_->run_one(op);
    if (!r) return std::nullopt;
    return r->length;
  }

  // Pages through a ListObjectsV2 listing with continuation tokens and returns every object under
  // the prefix, or fails on a malformed, oversized or looping listing.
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
      // Keys must rise strictly across pages; a page that starts at or before the last key already
      // listed is rejected.
      if (!all.empty() && !page->objects.empty() && page->objects.front().rel <= all.back().rel) {
        return std::unexpected(list_error("a page repeats or goes back over keys already listed"));
      }
      // Written as a comparison with the room still left, so the check cannot overflow.
      if (page->objects.size() > kMaxListedObjects - all.size()) {
        return std::unexpected(list_error(fmt::format("more than {} objects", kMaxListedObjects)));
      }
      std::move(page->objects.begin(), page->objects.end(), std::back_inserter(all));
      if (!page->truncated) break;
      // A token that does not change would request the same page forever.
      if (page->next_token == token) {
        return std::unexpected(list_error("the continuation token does not move on"));
      }
      token = std::move(page->next_token);
    }
    return all;
  }

  // Sends a single upload through put_many, so both paths share the path check and headers, and
  // takes its outcome from the callback.
  std::expected<void, ClientError> put_object(const PutRequest& request) override {
    std::optional<std::expected<void, ClientError>> result;
    put_many(std::span(&request, 1), 1,
             [&](std::size_t, std::expected<void, ClientError> r) { result = std::move(r); });
    return std::move(*result);
  }

  // A request with an unsafe path is reported at once under its own index. index maps each queued
  // op back to its request, so if request 0 is refused, ops[0] reports as request 1.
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
      // An empty content type becomes application/octet-stream; an empty cache control sends no
      // Cache-Control header.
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

  // Deleting a missing object counts as success, as remove_many treats NoSuchKey.
  std::expected<void, ClientError> remove(std::string_view rel) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    S3Request op;
    op.method = "DELETE";
    op.rel = std::string(rel);
    auto r = session_->run_one(op);
    if (!r && r.error().kind != ClientError::Kind::NotFound) return std::unexpected(r.error());
    return {};
  }

  // Batches keys into quiet DeleteObjects requests and reports each key by its index in rels.
  void remove_many(std::span<const std::string> rels, std::size_t parallel, const RemoveDone& on_done) override {
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < rels.size(); ++i) {
      if (auto bad = check_rel(rels[i])) {
        on_done(i, std::unexpected(*bad));
      } else {
        valid.push_back(i);
      }
    }
    if (valid.empty()) return;
    parallel = std::max<std::size_t>(parallel, 1);
    // Spread over the requests that may run at once, so that a few hundred keys go in
    // parallel too; never more keys in one than S3 takes.
    const std::size_t per = std::clamp<std::size_t>((valid.size() + parallel - 1) / parallel, 1, kMaxDeleteKeys);
    // Example: 2,500 valid keys with parallel 4 give per = 625, so four requests of 625 keys each;
    // with parallel 1, per is clamped to 1,000, giving 1,000, 1,000 and 500.
    std::vector<std::span<const std::size_t>> members;
    std::vector<std::vector<std::uint8_t>> bodies;
    for (std::size_t start = 0; start < valid.size(); start += per) {
      members.push_back(std::span(valid).subspan(start, std::min(per, valid.size() - start)));
      bodies.push_back(delete_body(where().prefix, rels, members.back()));
    }
    std::vector<S3Request> ops;
    std::vector<std::size_t> op_chunk;  // the chunk of each op
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      const std::string md5 = content_md5(bodies[k]);
      // When the digest cannot be made, only that chunk's keys fail; the other chunks are still
      // sent.
      if (md5.empty()) {
        for (const std::size_t i : members[k]) {
          on_done(i, std::unexpected(not_deleted_error(rels[i], "cannot compute the request's Content-MD5")));
        }
        continue;
      }
      S3Request op;
      op.method = "POST";
      op.query = "delete=";
      op.body = bodies[k];
      op.headers = {"Content-MD5: " + md5, "Content-Type: application/xml"};
      op.limit = kMaxDeleteAnswer;
      ops.push_back(std::move(op));
      op_chunk.push_back(k);
    }
    session_->run(ops, parallel, [&](std::size_t op, client::S3Outcome r) {
      // Chunks skipped for a missing digest have no op, so op_chunk maps each op back to its
      // chunk.
      const auto keys = members[op_chunk[op]];
      if (!r) {
        for (const std::size_t i : keys) {
          // A failed request fails every key it carried, with the request's error kind.
          on_done(i, std::unexpected(ClientError{r.error().kind, not_deleted(rels[i], r.error().message)}));
        }
        return;
      }
      const std::string_view body(reinterpret_cast<const char*>(r->body.data()), r->body.size());
      auto failures = client::s3::parse_delete_result(body, where().prefix);
      // An answer that does not parse fails every key of that chunk, since it cannot be told which
      // were deleted.
      if (!failures) {
        const std::string why = fmt::format("{}: {}", where().url(), failures.error());
        for (const std::size_t i : keys) on_done(i, std::unexpected(not_deleted_error(rels[i], why)));
        return;
      }
      std::unordered_map<std::string_view, std::string_view> code_of;
      // The views point into failures, which lives until the end of this callback.
      for (const auto& f : *failures) code_of.emplace(f.rel, f.code);
      for (const std::size_t i : keys) {
        const auto it = code_of.find(rels[i]);
        // Deleting what is not there is done, as a single DELETE says.
        if (it == code_of.end() || it->second == "NoSuchKey") {
          on_done(i, {});
        } else {
          on_done(i, std::unexpected(not_deleted_error(rels[i], it->second)));
        }
      }
    });
  }

  // Both read and write paths resolve against the session's location.
  const S3Location& where() const override { return session_->where(); }
  S3RequestCounts requests() const override { return session_->requests(); }

  // Forwards to a session hook; the name says it is for tests.
  void corrupt_uploads() { session_->corrupt_bodies_for_testing(); }

 private:
  // Returns the error when the path is refused by unsafe_relative_path and nullopt when it is
  // accepted.
  std::optional<ClientError> check_rel(std::string_view rel) const {
    if (auto reason = client::unsafe_relative_path(rel)) {
      return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", location(rel), *reason)};
    }
    return std::nullopt;
  }

  // "s3://bucket/prefix/KEY: not deleted: WHY".
  std::string not_deleted(std::string_view rel, std::string_view why) const {
    return fmt::format("{}: not deleted: {}", location(rel), why);
  }
  ClientError not_deleted_error(std::string_view rel, std::string_view why) const {
    return ClientError{ClientError::Kind::Failed, not_deleted(rel, why)};
  }

  ClientError list_error(std::string_view what) const {
    return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", session_->where().url(), what)};
  }

  std::shared_ptr<client::S3Session> session_;
};

// The type is chosen from the extension alone: .json is JSON, anything else is octet-stream.
std::string content_type_of(std::string_view rel) {
  if (rel.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

// With keep_existing set, an object already there with the same size is left in place; contents
// are not compared.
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

// The default deletes one key at a time and ignores parallel; Bucket overrides it with batched
// requests.
void S3Writer::remove_many(std::span<const std::string> rels, std::size_t parallel, const RemoveDone& on_done) {
  (void)parallel;
  for (std::size_t i = 0; i < rels.size(); ++i) on_done(i, remove(rels[i]));
}

// Duplicate keys keep their first size; this version returns either an error or a map, never an
// empty optional.
std::expected<std::optional<std::map<std::string, std::uint64_t>>, ClientError> S3Writer::list_sizes() {
  auto objects = list();
  if (!objects) return std::unexpected(objects.error());
  std::map<std::string, std::uint64_t> sizes;
  for (auto& object : *objects) sizes.emplace(std::move(object.rel), object.size);
  return sizes;
}

// Always fails: the writer has no way to store a link.
std::expected<void, ClientError> S3Writer::put_link(std::string_view rel, std::string_view) {
  return std::unexpected(ClientError{ClientError::Kind::Failed,
                                     fmt::format("{}: a bucket holds no symbolic links", location(rel))});
}

std::expected<std::unique_ptr<S3Writer>, ClientError> make_s3_writer(const S3Location& location,
                                                                     client::S3Config config,
                                                                     client::HttpOptions options) {
  auto session = client::open_s3_session(location, std::move(config), options);
  if (!session) return std::unexpected(session.error());
  // The session is shared by the writer and the read store that Bucket makes from it.
  return std::make_unique<Bucket>(std::move(*session));
}

void corrupt_uploads_for_testing(S3Writer& writer) {
  // Only a Bucket is affected; any other writer passes through unchanged.
  if (auto* bucket = dynamic_cast<Bucket*>(&writer)) bucket->corrupt_uploads();
}

}  // namespace quarvel::publish
