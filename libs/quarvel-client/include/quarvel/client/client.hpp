#pragma once
// The client a game links: it opens a distribution tree (a directory or an http(s)://
// URL) and hands out records, every byte checked against its digest first. Records come
// from the boot pack when it holds them, then through the namespace catalogs (each
// fetched once and kept) from the shards, with an optional local cache of checked shards
// in between. One Client may be used from several threads at once.
//
// Requests never need to block: submit() returns at once, an engine thread of the
// client's own (the only thread that touches the store) fetches, checks and caches, and
// poll() hands out what has completed; wakeup_fd() is readable while completions wait,
// for a game's own event loop. get() and get_many() wait for requests of that same engine
// (their results never appear in poll()).

#include <chrono>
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
  /// The most bytes of completed requests held for poll(). Past it, with a cache, a
  /// record's bytes stay in the cache and poll() reads them back (fetching them again if
  /// they were evicted meanwhile); without one, no new transfer starts until the caller
  /// polls. Records from the boot pack are always held.
  std::uint64_t max_unpolled_bytes = std::uint64_t{64} << 20;
  /// Whether a landblock's closure takes its keys from the tree's closure index when the
  /// tree has one (a fetch of one small part, then every record in one parallel batch)
  /// rather than walking the records level by level as they arrive.
  bool use_closure_index = true;
  /// Whether records are fetched as ranges of the tree's packs when it has them and that
  /// costs less than their shards (weighing round trips, requests and bytes), and
  /// install() reads whole packs. Every record is checked against its catalog's digest
  /// either way; what the packs do not serve comes from the shards.
  bool use_packs = true;
  /// The largest gap between two wanted records of a pack that one range spans, while
  /// the bytes spanned stay within a tenth of the bytes wanted.
  std::uint64_t pack_gap = std::uint64_t{4} << 10;
  /// The largest record the client holds in memory: get, get_many and the requests
  /// refuse one the tree lists larger (TooLarge), before any of it is fetched, so that a
  /// catalog claiming a huge record cannot make the client allocate it. Over the network
  /// or an S3 bucket, a boot pack larger than this is not loaded (its records come from
  /// their shards).
  std::uint64_t max_record_bytes = std::uint64_t{64} << 20;
};

/// How far Client::install has come: records (distinct contents) of the tree, and their
/// bytes.
struct InstallProgress {
  std::uint64_t records_done = 0;
  std::uint64_t records_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using InstallProgressFn = std::function<void(const InstallProgress&)>;

/// What Client::install did.
struct InstallReport {
  std::uint64_t records = 0;      // distinct contents of the tree
  std::uint64_t cached = 0;       // in the cache already
  std::uint64_t from_packs = 0;
  std::uint64_t from_shards = 0;
  std::uint64_t requests = 0;     // requests made for packs and shards
  std::uint64_t bytes = 0;        // bytes received for them
};

/// A record to fetch: its namespace label and file id.
struct RecordKey {
  std::string namespace_label;
  std::uint32_t file_id = 0;
};

using RecordResult = std::expected<std::vector<std::uint8_t>, ClientError>;

/// Names a submitted request; never 0.
using RequestId = std::uint64_t;

struct SubmitOptions {
  /// A higher priority takes the next free transfer slot first; ties go in submission
  /// order. Running transfers are never stopped.
  int priority = 0;
  /// Handed back in the request's completion.
  std::uint64_t user_data = 0;
};

enum class CompletionStatus { Ok, Failed, Cancelled };

/// One record a closure reached, and its bytes when the completion holds them.
struct ClosureRecord {
  RecordKey key;
  std::optional<std::vector<std::uint8_t>> bytes;
};

/// A request that has completed, as poll() hands it out.
struct Completion {
  RequestId id = 0;
  std::uint64_t user_data = 0;
  CompletionStatus status = CompletionStatus::Ok;
  /// The record; for a closure its root: the model ("eor/portal", model id) or the
  /// landblock's info record ("eor/cell", 0xXXYYFFFE).
  RecordKey key;
  /// Ok: the record's bytes (empty for a closure).
  std::vector<std::uint8_t> bytes;
  /// Failed: why.
  std::optional<ClientError> error;
  /// Whether this is a closure's completion.
  bool closure = false;
  /// A closure, Ok: every key it reached, in key order, with the bytes of the records
  /// fetched while the unpolled bound allowed (a key the tree does not hold has none).
  std::vector<ClosureRecord> records;
};

/// A file of a namespace, as its catalog (or a layout-1 manifest) lists it.
struct NamespaceFile {
  std::uint32_t file_id = 0;
  std::uint64_t size = 0;
};

class Client;

/// A client being opened on a thread of its own (Client::open_async): the manifest, the
/// envelope and the boot pack are fetched while the caller goes on. Destroying it waits
/// for that thread.
class OpeningClient {
 public:
  virtual ~OpeningClient() = default;
  /// Readable once the outcome is ready (reading it is not needed); -1 on Windows.
  [[nodiscard]] virtual int wakeup_fd() const = 0;
  /// On Windows, an event HANDLE signalled once the outcome is ready; nullptr elsewhere.
  [[nodiscard]] virtual void* wakeup_handle() const { return nullptr; }
  /// The opened client or the error, once, when ready within `timeout` (0: never waits);
  /// nullopt while opening goes on, and after the outcome was taken.
  [[nodiscard]] virtual std::optional<std::expected<std::unique_ptr<Client>, ClientError>> poll(
      std::chrono::milliseconds timeout) = 0;
};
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

  /// Starts opening the tree at `dist` (as open) and returns at once.
  [[nodiscard]] static std::unique_ptr<OpeningClient> open_async(std::string dist,
                                                                 ClientOptions options = {});

  virtual ~Client() = default;

  /// Asks for one record; returns at once. Its completion comes through poll().
  [[nodiscard]] virtual RequestId submit(RecordKey key, SubmitOptions options = {}) = 0;
  /// Asks for the dependency closure of model `model_id` ("eor/portal"), as
  /// dat::walk_model collects it, with the records' bytes. A record the tree does not hold
  /// is skipped as the walk skips it; any other failure fails the closure.
  [[nodiscard]] virtual RequestId submit_closure(std::uint32_t model_id, SubmitOptions options = {}) = 0;
  /// The same for what landblock 0xXXYY needs (dat::walk_landblock).
  [[nodiscard]] virtual RequestId submit_landblock(std::uint32_t landblock, SubmitOptions options = {}) = 0;

  /// Up to `max` completed requests, waiting at most `timeout` for the first (0: never
  /// waits). Safe from several threads; each completion goes to one caller.
  [[nodiscard]] virtual std::vector<Completion> poll(std::size_t max, std::chrono::milliseconds timeout) = 0;

  /// Cancels a request that has not completed: it completes once, as Cancelled. false
  /// when the request is unknown or already completed. A shard already in flight is still
  /// checked and cached when it arrives.
  virtual bool cancel(RequestId id) = 0;

  /// A descriptor readable while completions wait; poll() takes the readiness away once
  /// it has taken every completion (reading the descriptor is not needed). -1 on Windows,
  /// which has wakeup_handle() instead.
  [[nodiscard]] virtual int wakeup_fd() const = 0;
  /// On Windows, an event HANDLE signalled while completions wait, as wakeup_fd() is
  /// readable (WaitForSingleObject, MsgWaitForMultipleObjects); nullptr elsewhere.
  [[nodiscard]] virtual void* wakeup_handle() const { return nullptr; }

  /// Runs `callback` whenever completions become available: on the client's engine
  /// thread, or for a cancelled request on the thread that cancelled it. It must not
  /// block, nor call get or get_many; calling poll() from it is allowed. Empty: none.
  virtual void set_completion_callback(std::function<void()> callback) = 0;

  /// The file ids and sizes of namespace `namespace_label`, in id order, from its catalog.
  [[nodiscard]] virtual std::expected<std::vector<NamespaceFile>, ClientError> list(
      std::string_view namespace_label) = 0;

  /// The bytes of one record, checked. Safe to call from several threads.
  [[nodiscard]] virtual RecordResult get(std::string_view namespace_label,
                                         std::uint32_t file_id) = 0;

  /// Many records at once: boot pack and cache first, then the shards still needed, each
  /// fetched once however many keys share it, `options.parallel` at a time. `on_done` is
  /// called once per key, on the calling thread.
  virtual void get_many(std::span<const RecordKey> keys, const RecordDone& on_done) = 0;

  /// Fills the cache with every record of the tree: whole packs streamed (each record
  /// split off, checked and cached one by one, never a whole pack in memory), then the
  /// shards of what the packs did not give. Blocks; other requests wait meanwhile.
  /// `progress`, when set, is called on the client's engine thread as records are cached;
  /// it must not call the client. Needs a cache (ClientOptions::cache_dir): Failed
  /// without one; a record that cannot be fetched fails the call once the others are in.
  [[nodiscard]] virtual std::expected<InstallReport, ClientError> install(const InstallProgressFn& progress = {}) = 0;

  /// The manifest records are resolved against now (a republish seen by the client
  /// replaces it).
  [[nodiscard]] virtual std::shared_ptr<const TreeManifest> manifest() const = 0;
};

}  // namespace quarvel::client
