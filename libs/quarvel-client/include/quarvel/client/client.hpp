#pragma once
// The client a game links: it opens a distribution tree (a directory or an http(s)://
// URL) and hands out records, every byte checked against its digest first. Records come
// from the boot pack when it holds them, then through the namespace catalogs (each
// fetched once and kept) from the shards, with an optional local cache of checked shards
// in between. One Client may be used from several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/resolve.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/client/store.hpp"

namespace quarvel::client {

struct ClientOptions {
  /// A directory for checked shards, shared by the clients that name it; none when empty.
  std::filesystem::path cache_dir;
  /// The most bytes the cache keeps; the least recently used shards go first.
  std::uint64_t cache_max_bytes = std::uint64_t{1} << 30;
  /// Whether records are served from the boot pack when it holds them.
  bool use_boot_pack = true;
  /// How many transfers a batch keeps going at once.
  std::size_t parallel = 16;
  HttpOptions http;
  /// Keys the tree must be signed by, any one of them: keys loaded already, and PEM
  /// public key files read at open. With none, the tree's envelope is not looked at.
  /// With some, open refuses a tree whose envelope is missing, signed by no trusted key,
  /// expired, older than one accepted before, or that does not match the manifest or the
  /// boot pack; catalogs are checked against it as they are read.
  std::vector<PublicKey> trusted_keys;
  std::vector<std::filesystem::path> trusted_key_files;
  /// Where the highest accepted version of each tree is kept (default_state_dir() when
  /// empty). Written once open has checked the manifest and the boot pack.
  std::filesystem::path state_dir;
  /// s3:// trees: the endpoint, overriding AWS_ENDPOINT_URL when not empty.
  std::string s3_endpoint;
};

/// A record to fetch: its namespace label and file id.
struct RecordKey {
  std::string namespace_label;
  std::uint32_t file_id = 0;
};

using RecordResult = std::expected<std::vector<std::uint8_t>, ClientError>;
/// Receives each record of a batch as it completes: the key's index and its bytes or error.
using RecordDone = std::function<void(std::size_t index, RecordResult result)>;

class Client {
 public:
  /// Opens the tree at `dist` (a directory, a base URL starting with http:// or
  /// https://, or s3://BUCKET/PREFIX with credentials and endpoint from the environment)
  /// and reads its manifest.
  [[nodiscard]] static std::expected<std::unique_ptr<Client>, ClientError> open(
      std::string_view dist, ClientOptions options = {});
  /// The same over a store of the caller's.
  [[nodiscard]] static std::expected<std::unique_ptr<Client>, ClientError> open(
      std::unique_ptr<Store> store, ClientOptions options = {});

  virtual ~Client() = default;

  /// The bytes of one record, checked. Safe to call from several threads.
  [[nodiscard]] virtual RecordResult get(std::string_view namespace_label,
                                         std::uint32_t file_id) = 0;

  /// Many records at once: boot pack and cache first, then the shards still needed, each
  /// fetched once however many keys share it, `options.parallel` at a time. `on_done` is
  /// called once per key, on the calling thread.
  virtual void get_many(std::span<const RecordKey> keys, const RecordDone& on_done) = 0;

  /// The manifest records are resolved against now (a republish seen by the client
  /// replaces it).
  [[nodiscard]] virtual std::shared_ptr<const TreeManifest> manifest() const = 0;
};

}  // namespace quarvel::client
