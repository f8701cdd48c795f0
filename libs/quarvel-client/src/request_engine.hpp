#pragma once
// The engine behind a Client: one thread that owns the store (stores are not
// thread-safe) and runs every request, whoever submitted it.
//
// Requests arrive from any thread into `incoming_`. The engine thread takes them in, serves
// what the boot pack or the cache holds at once, and joins every other record to the
// transfer of its shard (one per digest, however many requests and threads want it),
// which waits in `ready_` by priority, then submission order. The store pulls the next
// transfer whenever one of its slots is free (Store::fetch_fed), so a request submitted
// late with a high priority starts at the next free slot. A fetched shard is checked (size,
// digest, pins) and cached before its requests complete.
//
// Work that fetches outside a transfer slot (a namespace catalog not read yet, a listing)
// is a task: the store's run is ended (running transfers finish, none starts), the task
// runs on the engine thread with the store to itself, and the run starts again.
//
// Closures run the model walk from scratch over the records fetched so far, each run
// noting the records it lacked; those are fetched together and the walk runs again, until
// a run lacks nothing: that run is the walk over the whole tree. The keys it reached
// without reading them (terrain, palettes) are fetched last, so that a closure carries
// the bytes of every record it names that the tree holds.
//
// When a tree has packs, the shards added to `ready_` at once (a batch, a closure's
// records) are weighed against the packs between two fed runs (pack_plan.hpp): when
// ranges of a few packs cost less, those transfers are served from them, each record
// checked as a shard would be; what the packs did not serve goes back to its shard.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "quarvel/client/cache.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/dat/archive.hpp"
#include "wakeup_fd.hpp"

namespace quarvel::client::detail {

class RequestEngine final : private FetchFeed {
 public:
  /// A landblock's keys known ahead (a precomputed closure index); nullopt when the
  /// landblock is not indexed. With keys, the closure is one batch and no walk.
  using LandblockKeys = std::function<std::optional<std::vector<RecordKey>>(std::uint32_t landblock)>;

  RequestEngine(std::unique_ptr<Store> store, ClientOptions options, std::unique_ptr<ShardCache> cache,
                std::shared_ptr<const TreeManifest> manifest, std::optional<dat::QvaReader> boot);
  /// Ends the thread, dropping the transfers running (a store that fetches one at a
  /// time finishes its current one); requests still waiting are dropped (blocking callers
  /// get an error).
  ~RequestEngine() override;
  RequestEngine(const RequestEngine&) = delete;
  RequestEngine& operator=(const RequestEngine&) = delete;

  /// False when the engine thread could not be started (every request then fails).
  [[nodiscard]] bool started() const { return thread_.joinable(); }

  RequestId submit(RecordKey key, SubmitOptions options);
  RequestId submit_closure(bool landblock, std::uint32_t root, SubmitOptions options);
  std::vector<Completion> poll(std::size_t max, std::chrono::milliseconds timeout);
  bool cancel(RequestId id);
  int wakeup_fd() const { return fd_.fd(); }
  void* wakeup_handle() const { return fd_.handle(); }
  void set_completion_callback(std::function<void()> callback);
  void set_landblock_keys(LandblockKeys keys);

  RecordResult get(std::string_view namespace_label, std::uint32_t file_id);
  void get_many(std::span<const RecordKey> keys, const RecordDone& on_done);
  std::expected<std::vector<NamespaceFile>, ClientError> list(std::string_view namespace_label);
  std::expected<InstallReport, ClientError> install(const InstallProgressFn& progress);
  std::shared_ptr<const TreeManifest> manifest() const;

 private:
  enum class Kind { Record, Model, Landblock };
  using Key = std::pair<std::string, std::uint32_t>;

  // A blocking caller's results (get, get_many): by index of its keys.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::size_t, RecordResult>> results;
    // Keys the engine could not serve for want of memory, flagged without allocating.
    std::vector<char> out_of_memory;
    std::size_t out_of_memory_count = 0;
  };

  // A request not completed yet (shared state).
  struct Request {
    Kind kind = Kind::Record;
    RecordKey key;
    std::uint32_t root = 0;  // a closure's model id or landblock
    int priority = 0;
    std::uint64_t seq = 0;
    std::uint64_t user_data = 0;
    std::shared_ptr<Waiter> waiter;
    std::size_t waiter_index = 0;
    RequestId parent = 0;  // the closure a record is fetched for
    bool out_of_memory = false;  // failed for want of memory: poll() reports it
  };

  // A request as the engine thread took it in.
  struct Taken {
    RequestId id = 0;
    Request request;
  };

  // One shard to fetch, and the requests waiting for it.
  struct Transfer {
    RecordLocation at;
    std::vector<std::pair<Taken, RecordLocation>> waiters;
    int priority = 0;
    std::uint64_t seq = 0;
    bool running = false;
  };

  // A completion waiting for poll(): its bytes held, or left in the cache.
  struct Pending {
    Completion completion;
    std::optional<RecordLocation> in_cache;
    Request request;  // to submit again when the cache lost the bytes
  };

  struct Closure {
    Request request;
    std::map<Key, std::vector<std::uint8_t>> held;
    std::set<Key> absent;
    std::size_t outstanding = 0;
    std::optional<std::vector<RecordKey>> fixed;  // keys known ahead: no walk
  };

  // FetchFeed, on the engine thread.
  std::optional<FedRequest> next() override;
  void done(std::uint64_t token, FetchResult result) override;
  bool ending() override;
  void wait(std::chrono::milliseconds timeout) override;
  void set_waker(std::function<void()> wake) override;
  void service() override;
  bool abandoned() override;

  void run();
  // Runs `task` on the engine thread, between its steps, and returns its result: how a
  // blocking call shares the engine's store and resolver. REQUIRES: started().
  template <typename Result>
  Result on_engine_thread(std::function<Result()> task) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([shared, task = std::move(task)] {
        Result out = task();
        std::lock_guard done(shared->mutex);
        shared->result.emplace(std::move(out));
        shared->cv.notify_all();
      });
      wake_locked();
    }
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->result.has_value(); });
    return std::move(*shared->result);
  }
  // `checked`: the bytes were checked against the transfer's record already.
  void finish_transfer(std::uint64_t token, FetchResult result, bool checked = false);
  RequestId enqueue(Request request);
  void wake_locked();
  [[nodiscard]] bool over_bound_locked() const { return unpolled_bytes_ >= options_.max_unpolled_bytes; }

  // The engine thread's steps.
  void absorb();
  void run_tasks();
  void route(Taken taken);
  void route_located(Taken taken, RecordLocation at);
  void finish_record(const Taken& taken, RecordResult result, const RecordLocation* at);
  void complete(RequestId id, RecordResult result, const RecordLocation* at);
  void complete_closure(RequestId id, std::optional<ClientError> error, std::vector<ClosureRecord> records);
  void push_locked(Pending pending);
  void start_closure(const Taken& taken);
  [[nodiscard]] bool has_closure_index();
  void load_closure_keys();
  void step_closure(RequestId id);
  void closure_record_done(RequestId parent, const Key& key, RecordResult result);
  void forget(RequestId id);
  // When memory runs out on the engine thread: every request waiting fails, without an
  // allocation (blocking callers see std::bad_alloc, poll() an error), and the engine
  // starts afresh.
  void fail_everything_out_of_memory() noexcept;
  void drop_waiter(const std::shared_ptr<Waiter>& waiter) noexcept;
  void requests_out_of_memory_cleanup(RequestId id) noexcept;
  std::optional<std::vector<std::uint8_t>> from_boot_pack(std::string_view ns, std::uint32_t id) const;

  // Packs. The index is read with the catalogs (or alone when they are kept already) and
  // kept while the manifest names it; packs_due_ ends a fed run so that the shards added
  // since the last look are weighed against the packs between runs.
  [[nodiscard]] std::optional<RecordLocation> pack_index_location();
  [[nodiscard]] bool pack_index_wanted(const std::optional<RecordLocation>& at) const;
  void take_pack_index(const RecordLocation& at, FetchResult fetched);
  [[nodiscard]] bool packs_worth_a_look();
  void fetch_from_packs();
  // A transfer taken for the packs that they did not serve: back to its shard.
  void back_to_shard(std::uint64_t token);
  // Client::install on the engine thread.
  std::expected<void, ClientError> run_install(const InstallProgressFn& progress, InstallReport& report);

  std::unique_ptr<Store> store_;
  ClientOptions options_;
  std::unique_ptr<ShardCache> cache_;
  std::optional<dat::QvaReader> boot_;
  mutable std::mutex resolver_mutex_;
  mutable RecordResolver resolver_;  // the engine thread's, but for manifest()
  WakeupFd fd_;

  // Shared between the callers and the engine thread.
  mutable std::mutex mutex_;
  std::condition_variable engine_cv_;
  std::condition_variable poll_cv_;
  bool stop_ = false;
  std::uint64_t generation_ = 0;  // moves on with every wake
  std::function<void()> store_waker_;
  std::function<void()> callback_;
  LandblockKeys landblock_keys_;
  RequestId next_id_ = 1;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<RequestId, Request> requests_;
  std::deque<RequestId> incoming_;
  std::vector<RequestId> dropped_;  // cancelled: for the engine thread to forget
  std::deque<Pending> completions_;
  std::uint64_t unpolled_bytes_ = 0;
  bool out_of_memory_ = false;  // requests_ holds some flagged out_of_memory
  std::deque<std::function<void()>> tasks_;

  // The engine thread's own.
  std::uint64_t seen_generation_ = 0;
  std::map<std::string, Transfer> transfers_;                       // by shard
  std::set<std::tuple<int, std::uint64_t, std::string>> ready_;     // (-priority, seq, shard)
  std::unordered_map<std::uint64_t, std::string> running_;          // token -> shard
  std::unordered_map<RequestId, std::string> waiting_on_;           // request -> shard
  std::vector<Taken> needs_catalog_;
  std::vector<RequestId> needs_index_;  // landblock closures waiting for their index part
  std::unordered_map<RequestId, Closure> closures_;
  // The tree's closure index: its directory, read once (again when a republish names
  // another), and the parts read lately, by region.
  std::optional<ClosureIndexDirectory> closure_dir_;
  std::map<std::uint32_t, std::shared_ptr<const manifest::ClosurePart>> closure_parts_;
  std::uint64_t next_token_ = 1;
  std::shared_ptr<const manifest::PackIndex> pack_index_;
  std::string pack_index_rel_;   // the index read (or refused) last
  bool packs_refused_ = false;   // its packs did not serve: shards serve from then on
  std::vector<std::string> pack_queue_;  // shards added since the last look at the packs
  bool packs_due_ = false;

  std::thread thread_;  // last: started once everything above is
};

}  // namespace quarvel::client::detail
