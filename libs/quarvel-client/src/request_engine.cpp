#include "request_engine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pack_plan.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/dat/walk.hpp"

namespace quarvel::client::detail {
namespace {

// What a closure's walk reads: the records fetched so far. A record not fetched yet is
// noted as wanted and reported missing, so the walk skips it this time.
class HeldRecords final : public dat::ResourceSource {
 public:
  HeldRecords(const std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>& held,
              const std::set<std::pair<std::string, std::uint32_t>>& absent)
      : held_(held), absent_(absent) {}

  dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(const dat::NamespacedKey& key) const override {
    std::pair<std::string, std::uint32_t> k{key.namespace_label, key.file_id};
    if (const auto it = held_.find(k); it != held_.end()) return it->second;
    if (!absent_.contains(k)) wanted_.insert(std::move(k));
    return std::unexpected(dat::DatError::not_found(key.file_id));
  }

  std::set<std::pair<std::string, std::uint32_t>>& wanted() const { return wanted_; }

 private:
  const std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>& held_;
  const std::set<std::pair<std::string, std::uint32_t>>& absent_;
  mutable std::set<std::pair<std::string, std::uint32_t>> wanted_;
};

std::string shard_id(const RecordLocation& at) {
  return fmt::format("{}\n{}\n{}", at.digest_text, at.rel, at.size);
}

ClientError closed_error() { return failed("the client was closed before the request completed"); }

}  // namespace

RequestEngine::RequestEngine(std::unique_ptr<Store> store, ClientOptions options,
                             std::unique_ptr<ShardCache> cache, std::shared_ptr<const TreeManifest> manifest,
                             std::optional<dat::QvaReader> boot)
    : store_(std::move(store)),
      options_(std::move(options)),
      cache_(std::move(cache)),
      boot_(std::move(boot)),
      resolver_(*store_, std::move(manifest)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // started() says so; nothing is ever served.
  }
}

RequestEngine::~RequestEngine() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_locked();
  }
  if (thread_.joinable()) thread_.join();
  // Blocking callers still waiting (a caller that closes a client in use) are let go.
  for (auto& [id, request] : requests_) {
    if (!request.waiter) continue;
    std::lock_guard lock(request.waiter->mutex);
    request.waiter->results.emplace_back(request.waiter_index, std::unexpected(closed_error()));
    request.waiter->cv.notify_all();
  }
}

// ---- the callers' side ----

void RequestEngine::wake_locked() {
  ++generation_;
  engine_cv_.notify_all();
  if (store_waker_) store_waker_();
}

RequestId RequestEngine::enqueue(Request request) {
  std::lock_guard lock(mutex_);
  const RequestId id = next_id_++;
  request.seq = next_seq_++;
  // In this order, so that running out of memory leaves no request the engine never sees
  // (an id in incoming_ without its request is skipped).
  incoming_.push_back(id);
  requests_.emplace(id, std::move(request));
  wake_locked();
  return id;
}

RequestId RequestEngine::submit(RecordKey key, SubmitOptions options) {
  Request request;
  request.key = std::move(key);
  request.priority = options.priority;
  request.user_data = options.user_data;
  return enqueue(std::move(request));
}

RequestId RequestEngine::submit_closure(bool landblock, std::uint32_t root, SubmitOptions options) {
  Request request;
  request.kind = landblock ? Kind::Landblock : Kind::Model;
  request.root = root;
  request.key = landblock ? RecordKey{std::string(dat::kCellNamespace), dat::landblock_info_id(root)}
                          : RecordKey{std::string(dat::kWalkNamespace), root};
  request.priority = options.priority;
  request.user_data = options.user_data;
  return enqueue(std::move(request));
}

bool RequestEngine::cancel(RequestId id) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(id);
    // A closure's own records are not the caller's to cancel.
    if (it == requests_.end() || it->second.waiter || it->second.parent != 0) return false;
    // Everything that may allocate comes before the request leaves requests_.
    dropped_.reserve(dropped_.size() + 1 + (it->second.kind == Kind::Record ? 0 : requests_.size()));
    Pending pending;
    pending.completion.id = id;
    pending.completion.user_data = it->second.user_data;
    pending.completion.status = CompletionStatus::Cancelled;
    pending.completion.key = it->second.key;
    pending.completion.closure = it->second.kind != Kind::Record;
    pending.request = it->second;
    push_locked(std::move(pending));
    const Kind kind = it->second.kind;
    requests_.erase(it);
    dropped_.push_back(id);
    if (kind != Kind::Record) {
      for (auto r = requests_.begin(); r != requests_.end();) {
        if (r->second.parent == id) {
          dropped_.push_back(r->first);
          r = requests_.erase(r);
        } else {
          ++r;
        }
      }
    }
    callback = callback_;
    wake_locked();
  }
  if (callback) callback();
  return true;
}

std::vector<Completion> RequestEngine::poll(std::size_t max, std::chrono::milliseconds timeout) {
  std::vector<Pending> taken;
  std::vector<Completion> out;
  {
    std::unique_lock lock(mutex_);
    if (completions_.empty() && !out_of_memory_ && timeout.count() > 0) {
      poll_cv_.wait_for(lock, timeout, [&] { return !completions_.empty() || out_of_memory_ || stop_; });
    }
    if (out_of_memory_) {
      // Requests failed for want of memory on the engine thread get their completion now.
      for (auto it = requests_.begin(); it != requests_.end();) {
        if (!it->second.out_of_memory) {
          ++it;
          continue;
        }
        Pending pending;
        pending.completion.id = it->first;
        pending.completion.user_data = it->second.user_data;
        pending.completion.status = CompletionStatus::Failed;
        pending.completion.key = it->second.key;
        pending.completion.closure = it->second.kind != Kind::Record;
        pending.completion.error = failed("out of memory");
        completions_.push_back(std::move(pending));
        it = requests_.erase(it);
      }
      out_of_memory_ = false;
    }
    // Room for what is taken, made before anything is: running out of memory here loses
    // no completion.
    const std::size_t n = std::min(max, completions_.size());
    taken.reserve(n);
    out.reserve(n);
    const bool was_over = over_bound_locked();
    while (!completions_.empty() && taken.size() < max) {
      Pending& front = completions_.front();
      unpolled_bytes_ -= std::min<std::uint64_t>(unpolled_bytes_, front.completion.bytes.size());
      for (const auto& r : front.completion.records) {
        if (r.bytes) unpolled_bytes_ -= std::min<std::uint64_t>(unpolled_bytes_, r.bytes->size());
      }
      taken.push_back(std::move(front));
      completions_.pop_front();
    }
    if (completions_.empty()) fd_.clear();
    if (was_over && !over_bound_locked()) wake_locked();
  }
  for (Pending& p : taken) {
    if (p.in_cache) {
      try {
        auto bytes = cache_ ? cache_->get(p.in_cache->digest_text, p.in_cache->size) : std::nullopt;
        if (!bytes) {
          // Evicted since: fetched once more under the same id.
          std::lock_guard lock(mutex_);
          p.request.seq = next_seq_++;
          requests_.emplace(p.completion.id, p.request);
          incoming_.push_back(p.completion.id);
          wake_locked();
          continue;
        }
        p.completion.bytes = std::move(*bytes);
      } catch (const std::bad_alloc&) {
        requests_out_of_memory_cleanup(p.completion.id);
        p.completion.status = CompletionStatus::Failed;
        p.completion.error = failed("out of memory");
      }
    }
    out.push_back(std::move(p.completion));  // within the room made
  }
  return out;
}

// A request put back for another fetch when memory ran out half way: taken out again, so
// that it completes once.
void RequestEngine::requests_out_of_memory_cleanup(RequestId id) noexcept {
  std::lock_guard lock(mutex_);
  if (requests_.erase(id) == 0) return;
  try {
    dropped_.push_back(id);  // lets the engine drop its transfer early; it is ignored anyway
  } catch (const std::bad_alloc&) {
  }
}

void RequestEngine::set_completion_callback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void RequestEngine::set_landblock_keys(LandblockKeys keys) {
  std::lock_guard lock(mutex_);
  landblock_keys_ = std::move(keys);
}

RecordResult RequestEngine::get(std::string_view namespace_label, std::uint32_t file_id) {
  std::optional<RecordResult> result;
  get_many(std::span<const RecordKey>(std::vector<RecordKey>{{std::string(namespace_label), file_id}}),
           [&](std::size_t, RecordResult r) { result = std::move(r); });
  return std::move(*result);
}

void RequestEngine::get_many(std::span<const RecordKey> keys, const RecordDone& on_done) {
  if (keys.empty()) return;
  if (!started()) {
    for (std::size_t i = 0; i < keys.size(); ++i) on_done(i, std::unexpected(failed("the client has no engine thread")));
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->out_of_memory.resize(keys.size());
  try {
    // All in at once: the engine takes the batch in together, so each shard it shares is
    // fetched once.
    std::vector<Request> batch(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      batch[i].key = keys[i];
      batch[i].waiter = waiter;
      batch[i].waiter_index = i;
    }
    std::lock_guard lock(mutex_);
    for (Request& request : batch) {
      const RequestId id = next_id_++;
      request.seq = next_seq_++;
      incoming_.push_back(id);
      requests_.emplace(id, std::move(request));
    }
    wake_locked();
  } catch (const std::bad_alloc&) {
    drop_waiter(waiter);
    throw;
  }
  for (std::size_t reported = 0; reported < keys.size();) {
    std::deque<std::pair<std::size_t, RecordResult>> results;
    {
      std::unique_lock lock(waiter->mutex);
      waiter->cv.wait(lock, [&] { return !waiter->results.empty() || waiter->out_of_memory_count > 0; });
      if (waiter->out_of_memory_count > 0) {
        // As a call on this thread would have: the engine ran out of memory serving it.
        lock.unlock();
        drop_waiter(waiter);
        throw std::bad_alloc();
      }
      results.swap(waiter->results);
    }
    for (auto& [index, result] : results) {
      on_done(index, std::move(result));
      ++reported;
    }
  }
}

std::expected<std::vector<NamespaceFile>, ClientError> RequestEngine::list(std::string_view namespace_label) {
  if (!started()) return std::unexpected(failed("the client has no engine thread"));
  using Listed = std::expected<std::vector<NamespaceFile>, ClientError>;
  return on_engine_thread<Listed>([this, ns = std::string(namespace_label)]() -> Listed {
    std::lock_guard resolver_lock(resolver_mutex_);
    auto files = resolver_.list(ns);
    if (!files) return std::unexpected(std::move(files.error()));
    std::vector<NamespaceFile> out;
    for (const auto& [id, size] : *files) out.push_back(NamespaceFile{id, size});
    return out;
  });
}

std::shared_ptr<const TreeManifest> RequestEngine::manifest() const {
  std::lock_guard lock(resolver_mutex_);
  return resolver_.shared_manifest();
}

// ---- the engine thread ----

void RequestEngine::run() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    try {
      run_tasks();
      store_->fetch_fed(*this, options_.parallel);
    } catch (const std::bad_alloc&) {
      fail_everything_out_of_memory();
    }
  }
}

void RequestEngine::fail_everything_out_of_memory() noexcept {
  std::lock_guard lock(mutex_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    Request& r = it->second;
    if (r.waiter) {
      std::lock_guard waiter_lock(r.waiter->mutex);
      if (r.waiter_index < r.waiter->out_of_memory.size() && !r.waiter->out_of_memory[r.waiter_index]) {
        r.waiter->out_of_memory[r.waiter_index] = 1;
        ++r.waiter->out_of_memory_count;
      }
      r.waiter->cv.notify_all();
      it = requests_.erase(it);
    } else if (r.parent != 0) {
      it = requests_.erase(it);
    } else {
      r.out_of_memory = true;
      out_of_memory_ = true;
      ++it;
    }
  }
  if (out_of_memory_) {
    fd_.set();
    poll_cv_.notify_all();
  }
  incoming_.clear();
  dropped_.clear();
  transfers_.clear();
  ready_.clear();
  running_.clear();
  waiting_on_.clear();
  needs_catalog_.clear();
  needs_index_.clear();
  closures_.clear();
}

void RequestEngine::drop_waiter(const std::shared_ptr<Waiter>& waiter) noexcept {
  std::lock_guard lock(mutex_);
  std::erase_if(requests_, [&](const auto& r) { return r.second.waiter == waiter; });
}

bool RequestEngine::ending() {
  if (packs_due_) return true;
  std::lock_guard lock(mutex_);
  return stop_ || !tasks_.empty() || !needs_catalog_.empty() || !needs_index_.empty();
}

void RequestEngine::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  engine_cv_.wait_for(lock, timeout, [&] {
    return packs_due_ || generation_ != seen_generation_ || stop_ || !tasks_.empty() || !needs_catalog_.empty() ||
           !needs_index_.empty() ||
           !incoming_.empty() || !dropped_.empty();
  });
}

void RequestEngine::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  store_waker_ = std::move(wake);
}

// Closing the client does not wait for a transfer that stalls.
bool RequestEngine::abandoned() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void RequestEngine::service() {
  try {
    absorb();
  } catch (const std::bad_alloc&) {
    fail_everything_out_of_memory();
  }
}

std::optional<FedRequest> RequestEngine::next() {
  try {
    absorb();
  } catch (const std::bad_alloc&) {
    fail_everything_out_of_memory();
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    if (stop_ || !tasks_.empty() || !needs_catalog_.empty() || !needs_index_.empty()) return std::nullopt;
    // Without a cache, bytes nobody polled hold back the next transfer.
    if (!cache_ && over_bound_locked()) return std::nullopt;
  }
  if (packs_due_) return std::nullopt;
  if (!pack_queue_.empty()) {
    // Shards added together are weighed against the packs between runs.
    if (pack_queue_.size() >= 2 && packs_worth_a_look()) {
      packs_due_ = true;
      return std::nullopt;
    }
    pack_queue_.clear();
  }
  if (ready_.empty()) return std::nullopt;
  try {
    const auto first = ready_.begin();
    const std::string shard = std::get<2>(*first);
    Transfer& t = transfers_.at(shard);
    const std::uint64_t token = next_token_++;
    FedRequest out{token, FetchRequest{t.at.rel, fetch_limit(t.at)}};
    running_.emplace(token, shard);
    ready_.erase(first);
    t.running = true;
    return out;
  } catch (const std::bad_alloc&) {
    fail_everything_out_of_memory();
    return std::nullopt;
  }
}

// Takes in what callers submitted and cancelled since the last time, until nothing is
// left (a closure served from the boot pack submits its next records at once).
void RequestEngine::absorb() {
  while (true) {
    std::vector<Taken> taken;
    std::vector<RequestId> dropped;
    {
      std::lock_guard lock(mutex_);
      seen_generation_ = generation_;
      dropped.swap(dropped_);
      while (!incoming_.empty()) {
        const RequestId id = incoming_.front();
        incoming_.pop_front();
        if (const auto it = requests_.find(id); it != requests_.end()) taken.push_back(Taken{id, it->second});
      }
    }
    for (RequestId id : dropped) forget(id);
    if (taken.empty() && dropped.empty()) return;
    for (Taken& t : taken) route(std::move(t));
  }
}

// A cancelled request leaves its transfer; a transfer nobody waits for any more is not
// started (one running finishes, and is checked and cached).
void RequestEngine::forget(RequestId id) {
  closures_.erase(id);
  const auto on = waiting_on_.find(id);
  if (on == waiting_on_.end()) return;
  const auto it = transfers_.find(on->second);
  waiting_on_.erase(on);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  std::erase_if(t.waiters, [&](const auto& w) { return w.first.id == id; });
  if (t.waiters.empty() && !t.running) {
    ready_.erase({-t.priority, t.seq, it->first});
    transfers_.erase(it);
  }
}

void RequestEngine::route(Taken taken) {
  if (taken.request.kind != Kind::Record) {
    start_closure(taken);
    return;
  }
  const RecordKey& key = taken.request.key;
  if (auto bytes = from_boot_pack(key.namespace_label, key.file_id)) {
    finish_record(taken, std::move(*bytes), nullptr);
    return;
  }
  std::expected<RecordLocation, ClientError> at;
  {
    std::lock_guard lock(resolver_mutex_);
    if (!resolver_.can_locate_now(key.namespace_label)) {
      needs_catalog_.push_back(std::move(taken));
      return;
    }
    at = resolver_.locate(key.namespace_label, key.file_id);
  }
  if (!at) {
    finish_record(taken, std::unexpected(std::move(at.error())), nullptr);
    return;
  }
  route_located(std::move(taken), std::move(*at));
}

void RequestEngine::route_located(Taken taken, RecordLocation at) {
  // Held whole once fetched: a record listed beyond the bound is refused before any of
  // it is read, whatever a catalog claims.
  if (at.size > options_.max_record_bytes) {
    ClientError refused{ClientError::Kind::TooLarge,
                        fmt::format("{}: {} bytes listed, more than the {} a client holds in memory "
                                    "(max_record_bytes)",
                                    at.key, at.size, options_.max_record_bytes)};
    finish_record(taken, std::unexpected(std::move(refused)), &at);
    return;
  }
  if (cache_) {
    if (auto hit = cache_->get(at.digest_text, at.size)) {
      finish_record(taken, std::move(*hit), &at);
      return;
    }
  }
  std::string shard = shard_id(at);
  auto [it, added] = transfers_.try_emplace(shard);
  Transfer& t = it->second;
  if (added) {
    t.at = at;
    t.priority = taken.request.priority;
    t.seq = taken.request.seq;
    ready_.emplace(-t.priority, t.seq, shard);
    if (options_.use_packs) pack_queue_.push_back(shard);
  } else if (!t.running && taken.request.priority > t.priority) {
    // The transfer waits with the highest priority of its requests.
    ready_.erase({-t.priority, t.seq, shard});
    t.priority = taken.request.priority;
    ready_.emplace(-t.priority, t.seq, shard);
  }
  waiting_on_[taken.id] = shard;
  t.waiters.emplace_back(std::move(taken), std::move(at));
}

void RequestEngine::done(std::uint64_t token, FetchResult result) {
  try {
    finish_transfer(token, std::move(result));
  } catch (const std::bad_alloc&) {
    fail_everything_out_of_memory();
  }
}

void RequestEngine::finish_transfer(std::uint64_t token, FetchResult result, bool checked_already) {
  const auto r = running_.find(token);
  if (r == running_.end()) return;
  const std::string shard = std::move(r->second);
  running_.erase(r);
  const auto it = transfers_.find(shard);
  Transfer t = std::move(it->second);
  transfers_.erase(it);
  for (const auto& w : t.waiters) waiting_on_.erase(w.first.id);

  const FetchResult fetched = checked_already ? FetchResult{} : result;
  auto checked = checked_already ? std::move(result) : check_fetched(*store_, t.at, std::move(result));
  if (checked && cache_) cache_->put(t.at.digest_text, *checked);
  for (std::size_t k = 0; k < t.waiters.size(); ++k) {
    const auto& [taken, at] = t.waiters[k];
    if (checked) {
      finish_record(taken, k + 1 == t.waiters.size() ? std::move(*checked) : *checked, &at);
    } else {
      // Each record's error names that record.
      finish_record(taken, check_fetched(*store_, at, fetched), &at);
    }
  }
}

void RequestEngine::run_tasks() {
  if (packs_due_) fetch_from_packs();
  if (!needs_index_.empty()) load_closure_keys();
  std::vector<Taken> located;
  located.swap(needs_catalog_);
  if (!located.empty()) {
    std::vector<std::string_view> labels;
    for (const Taken& t : located) labels.push_back(t.request.key.namespace_label);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::vector<std::pair<Taken, std::expected<RecordLocation, ClientError>>> results;
    // A batch reads the pack index in the same round as its catalogs.
    const auto pack_at = pack_index_location();
    std::optional<FetchResult> pack_fetched;
    {
      std::lock_guard lock(resolver_mutex_);
      if (located.size() >= 2 && pack_index_wanted(pack_at)) {
        const FetchRequest extra[] = {pack_index_request(*pack_at)};
        resolver_.prefetch_catalogs(labels, options_.parallel, extra,
                                    [&](std::size_t, FetchResult fetched) { pack_fetched = std::move(fetched); });
      } else {
        resolver_.prefetch_catalogs(labels, options_.parallel);
      }
      for (Taken& t : located) {
        auto at = resolver_.locate(t.request.key.namespace_label, t.request.key.file_id);
        results.emplace_back(std::move(t), std::move(at));
      }
    }
    if (pack_fetched) take_pack_index(*pack_at, std::move(*pack_fetched));
    for (auto& [taken, at] : results) {
      if (at) {
        route_located(std::move(taken), std::move(*at));
      } else {
        finish_record(taken, std::unexpected(std::move(at.error())), nullptr);
      }
    }
  }
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void RequestEngine::finish_record(const Taken& taken, RecordResult result, const RecordLocation* at) {
  if (taken.request.parent != 0) {
    {
      std::lock_guard lock(mutex_);
      if (requests_.erase(taken.id) == 0) return;  // its closure was cancelled
    }
    closure_record_done(taken.request.parent, Key{taken.request.key.namespace_label, taken.request.key.file_id},
                        std::move(result));
    return;
  }
  complete(taken.id, std::move(result), at);
}

void RequestEngine::push_locked(Pending pending) {
  completions_.push_back(std::move(pending));
  fd_.set();
  poll_cv_.notify_all();
}

// The request leaves requests_ only once its result is stored: should memory run out on
// the way, it is still there for fail_everything_out_of_memory to report.
void RequestEngine::complete(RequestId id, RecordResult result, const RecordLocation* at) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(id);
    if (it == requests_.end()) return;  // cancelled
    Request& request = it->second;
    if (request.waiter) {
      {
        std::lock_guard waiter_lock(request.waiter->mutex);
        request.waiter->results.emplace_back(request.waiter_index, std::move(result));
        request.waiter->cv.notify_all();
      }
      requests_.erase(it);
      return;
    }
    Pending pending;
    Completion& c = pending.completion;
    c.id = id;
    c.user_data = request.user_data;
    c.key = request.key;
    std::uint64_t held = 0;
    if (result) {
      c.status = CompletionStatus::Ok;
      if (cache_ && at && unpolled_bytes_ + result->size() > options_.max_unpolled_bytes) {
        pending.in_cache = *at;  // the bytes were cached when they were checked
      } else {
        held = result->size();
        c.bytes = std::move(*result);
      }
    } else {
      c.status = CompletionStatus::Failed;
      c.error = std::move(result.error());
    }
    pending.request = request;
    push_locked(std::move(pending));
    unpolled_bytes_ += held;
    requests_.erase(it);
    callback = callback_;
  }
  if (callback) callback();
}

// ---- closures ----

void RequestEngine::start_closure(const Taken& taken) {
  Closure closure;
  closure.request = taken.request;
  if (taken.request.kind == Kind::Landblock) {
    LandblockKeys index;
    {
      std::lock_guard lock(mutex_);
      index = landblock_keys_;
    }
    if (index) {
      closure.fixed = index(taken.request.root);
    } else if (taken.request.root <= 0xFFFF && has_closure_index()) {
      // Its keys come from the tree's closure index, read between fed runs.
      closures_.insert_or_assign(taken.id, std::move(closure));
      needs_index_.push_back(taken.id);
      return;
    }
  }
  const RequestId id = taken.id;
  closures_.insert_or_assign(id, std::move(closure));
  step_closure(id);
}

bool RequestEngine::has_closure_index() {
  if (!options_.use_closure_index) return false;
  std::lock_guard lock(resolver_mutex_);
  return closure_directory_of(*resolver_.shared_manifest()).has_value();
}

// The keys of the landblock closures waiting for them, from the closure index: the
// directory the first time, then the parts they need in the same batch as the catalogs
// their keys need, so that a cold client then fetches every shard in one parallel batch.
void RequestEngine::load_closure_keys() {
  std::vector<RequestId> ids;
  ids.swap(needs_index_);
  std::optional<RecordLocation> location;
  {
    std::lock_guard lock(resolver_mutex_);
    location = closure_directory_of(*resolver_.shared_manifest());
  }
  const auto walk_instead = [&] {
    for (RequestId id : ids) {
      if (closures_.contains(id)) step_closure(id);
    }
  };
  if (!location) return walk_instead();  // a republish without the index
  if (!closure_dir_ || closure_dir_->rel != location->rel) {
    closure_parts_.clear();
    closure_dir_.reset();
    auto dir = fetch_closure_directory(*store_, *location);
    if (!dir) {
      for (RequestId id : ids) {
        if (closures_.contains(id)) complete_closure(id, dir.error(), {});
      }
      return;
    }
    closure_dir_ = std::move(*dir);
  }

  std::vector<const manifest::ClosurePartRef*> refs;
  std::vector<FetchRequest> requests;
  std::set<std::uint32_t> regions;  // needed now
  for (RequestId id : ids) {
    const auto c = closures_.find(id);
    if (c == closures_.end()) continue;
    const manifest::ClosurePartRef* ref = closure_dir_->directory.part_of(c->second.request.root);
    if (ref == nullptr || !regions.insert(ref->region).second || closure_parts_.contains(ref->region)) continue;
    refs.push_back(ref);
    requests.push_back(closure_part_request(*closure_dir_, *ref));
  }
  // A few parts are kept (a player moves between neighbouring regions), never one
  // needed now.
  constexpr std::size_t kPartsKept = 8;
  for (auto it = closure_parts_.begin();
       it != closure_parts_.end() && closure_parts_.size() + refs.size() > kPartsKept;) {
    it = regions.contains(it->first) ? std::next(it) : closure_parts_.erase(it);
  }
  std::map<std::uint32_t, ClientError> part_errors;
  // The pack index in the same round as the parts and the catalogs.
  const auto pack_at = pack_index_location();
  std::optional<FetchResult> pack_fetched;
  const std::size_t pack_slot = requests.size();
  if (pack_index_wanted(pack_at)) requests.push_back(pack_index_request(*pack_at));
  {
    std::lock_guard lock(resolver_mutex_);
    const std::string_view labels[] = {dat::kCellNamespace, dat::kWalkNamespace};
    resolver_.prefetch_catalogs(labels, options_.parallel, requests, [&](std::size_t i, FetchResult fetched) {
      if (i == pack_slot) {
        pack_fetched = std::move(fetched);
        return;
      }
      auto part = read_closure_part(*store_, *closure_dir_, *refs[i], std::move(fetched));
      if (part) {
        closure_parts_[refs[i]->region] = std::make_shared<const manifest::ClosurePart>(std::move(*part));
      } else {
        part_errors.emplace(refs[i]->region, std::move(part.error()));
      }
    });
  }
  if (pack_fetched) take_pack_index(*pack_at, std::move(*pack_fetched));

  for (RequestId id : ids) {
    const auto c = closures_.find(id);
    if (c == closures_.end()) continue;
    const std::uint32_t landblock = c->second.request.root;
    std::vector<manifest::ClosureKey> keys;
    if (const manifest::ClosurePartRef* ref = closure_dir_->directory.part_of(landblock)) {
      if (const auto error = part_errors.find(ref->region); error != part_errors.end()) {
        complete_closure(id, error->second, {});
        continue;
      }
      const auto part = closure_parts_.find(ref->region);
      if (part == closure_parts_.end()) {
        complete_closure(id, failed(fmt::format("closure index {}: the part of landblock 0x{:04X} was not read",
                                                closure_dir_->rel, landblock)),
                         {});
        continue;
      }
      if (auto listed = part->second->closure_of(landblock)) keys = std::move(*listed);
    }
    // A landblock the index does not list has no records in the tree: its walk reaches
    // its two implied keys only.
    if (keys.empty()) {
      for (auto& key : manifest::implied_landblock_keys(landblock)) keys.push_back(std::move(key));
    }
    std::vector<RecordKey> fixed;
    fixed.reserve(keys.size());
    for (auto& key : keys) fixed.push_back(RecordKey{std::move(key.ns), key.file_id});
    c->second.fixed = std::move(fixed);
    step_closure(id);
  }
}

// One walk over what is held; the records it lacked are fetched, or the closure is
// complete when it lacked none.
void RequestEngine::step_closure(RequestId id) {
  Closure& c = closures_.at(id);
  std::set<Key> wanted;
  std::vector<Key> reached;
  if (c.fixed) {
    for (const RecordKey& k : *c.fixed) {
      Key key{k.namespace_label, k.file_id};
      if (!c.held.contains(key) && !c.absent.contains(key)) wanted.insert(key);
      reached.push_back(std::move(key));
    }
  } else {
    HeldRecords source(c.held, c.absent);
    dat::VisitedKeys visited;
    if (c.request.kind == Kind::Landblock) {
      dat::walk_landblock(source, c.request.root, visited);
    } else {
      dat::walk_model(source, c.request.root, visited);
    }
    wanted = std::move(source.wanted());
    for (const auto& k : visited) reached.emplace_back(k.namespace_label, k.file_id);
    if (wanted.empty()) {
      // The walk is complete. What it reached without reading (terrain, palettes) is
      // fetched too, so that the closure holds every record it names.
      for (const Key& key : reached) {
        if (!c.held.contains(key) && !c.absent.contains(key)) wanted.insert(key);
      }
    }
  }
  if (!wanted.empty()) {
    c.outstanding = wanted.size();
    for (const Key& key : wanted) {
      Request request;
      request.key = RecordKey{key.first, key.second};
      request.priority = c.request.priority;
      request.parent = id;
      (void)enqueue(std::move(request));
    }
    return;
  }
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  std::vector<ClosureRecord> records;
  records.reserve(reached.size());
  std::uint64_t held_bytes = 0;
  {
    std::lock_guard lock(mutex_);
    held_bytes = unpolled_bytes_;
  }
  for (const Key& key : reached) {
    ClosureRecord record{RecordKey{key.first, key.second}, std::nullopt};
    if (auto it = c.held.find(key); it != c.held.end() &&
                                    held_bytes + it->second.size() <= options_.max_unpolled_bytes) {
      held_bytes += it->second.size();
      record.bytes = std::move(it->second);
    }
    records.push_back(std::move(record));
  }
  closures_.erase(id);
  complete_closure(id, std::nullopt, std::move(records));
}

void RequestEngine::closure_record_done(RequestId parent, const Key& key, RecordResult result) {
  const auto it = closures_.find(parent);
  if (it == closures_.end()) return;
  Closure& c = it->second;
  if (result) {
    c.held.insert_or_assign(key, std::move(*result));
  } else if (result.error().kind == ClientError::Kind::NotFound) {
    c.absent.insert(key);  // skipped, as the walk skips a missing record
  } else {
    // The closure fails with the first failure; its other records are dropped.
    {
      std::lock_guard lock(mutex_);
      for (auto r = requests_.begin(); r != requests_.end();) {
        if (r->second.parent == parent) {
          dropped_.push_back(r->first);
          r = requests_.erase(r);
        } else {
          ++r;
        }
      }
    }
    closures_.erase(it);
    complete_closure(parent, std::move(result.error()), {});
    return;
  }
  if (--c.outstanding == 0) step_closure(parent);
}

void RequestEngine::complete_closure(RequestId id, std::optional<ClientError> error,
                                     std::vector<ClosureRecord> records) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(id);
    if (it == requests_.end()) return;  // cancelled
    Pending pending;
    Completion& c = pending.completion;
    c.id = id;
    c.user_data = it->second.user_data;
    c.key = it->second.key;
    c.closure = true;
    c.status = error ? CompletionStatus::Failed : CompletionStatus::Ok;
    c.error = std::move(error);
    std::uint64_t held = 0;
    for (const auto& r : records) {
      if (r.bytes) held += r.bytes->size();
    }
    c.records = std::move(records);
    pending.request = it->second;
    push_locked(std::move(pending));
    unpolled_bytes_ += held;
    requests_.erase(it);
    callback = callback_;
  }
  if (callback) callback();
}

// ---- packs ----

std::optional<RecordLocation> RequestEngine::pack_index_location() {
  if (!options_.use_packs) return std::nullopt;
  std::lock_guard lock(resolver_mutex_);
  return pack_index_of(*resolver_.shared_manifest());
}

bool RequestEngine::pack_index_wanted(const std::optional<RecordLocation>& at) const {
  return at && at->rel != pack_index_rel_;
}

void RequestEngine::take_pack_index(const RecordLocation& at, FetchResult fetched) {
  pack_index_rel_ = at.rel;
  auto index = read_pack_index(*store_, at, std::move(fetched));
  if (index) {
    pack_index_ = std::make_shared<const manifest::PackIndex>(std::move(*index));
    packs_refused_ = false;
  } else {
    // An index that does not match its listing: the shards serve, as for a tree without.
    pack_index_.reset();
    packs_refused_ = true;
  }
}

bool RequestEngine::packs_worth_a_look() {
  const auto at = pack_index_location();
  if (!at) return false;
  // An index read for this manifest whose packs were refused is not tried again.
  return !(at->rel == pack_index_rel_ && (packs_refused_ || !pack_index_));
}

void RequestEngine::back_to_shard(std::uint64_t token) {
  const auto r = running_.find(token);
  if (r == running_.end()) return;
  const std::string shard = std::move(r->second);
  running_.erase(r);
  const auto it = transfers_.find(shard);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  t.running = false;
  if (t.waiters.empty()) {
    transfers_.erase(it);
    return;
  }
  ready_.emplace(-t.priority, t.seq, shard);
}

// The shards queued since the last look, weighed against ranges of the packs: taken
// from ready_ when the packs cost less, fetched as ranges, each record checked as its
// shard would be and handed over as its pack's answer completes. What the packs do not
// serve goes back to ready_, and a pack that is not what the index says (another length,
// missing, refused, a record that does not match) stops the packs for this index.
void RequestEngine::fetch_from_packs() {
  packs_due_ = false;
  std::vector<std::string> queued;
  queued.swap(pack_queue_);
  const auto at = pack_index_location();
  if (!at) return;
  if (at->rel != pack_index_rel_) {
    const FetchRequest request = pack_index_request(*at);
    take_pack_index(*at, store_->fetch(request.rel, request.max_size));
  }
  if (!pack_index_ || packs_refused_) return;
  const std::shared_ptr<const manifest::PackIndex> index = pack_index_;

  std::uint64_t room = ~std::uint64_t{0};
  if (!cache_) {
    // Without a cache the bytes are held until polled: no more than the bound allows.
    std::lock_guard lock(mutex_);
    room = unpolled_bytes_ >= options_.max_unpolled_bytes ? 0 : options_.max_unpolled_bytes - unpolled_bytes_;
  }
  struct Candidate {
    std::string shard;
    manifest::PackLocation at;
  };
  std::vector<Candidate> candidates;
  std::uint64_t shard_bytes = 0;
  for (std::string& shard : queued) {
    const auto it = transfers_.find(shard);
    if (it == transfers_.end() || it->second.running || it->second.waiters.empty()) continue;
    const Transfer& t = it->second;
    const RecordKey& key = t.waiters.front().first.request.key;
    const auto where = index->locate(key.namespace_label, key.file_id);
    // A content of another size than the catalog's is not this record's: its shard.
    if (!where || where->size != t.at.size) continue;
    if (t.at.size > room - shard_bytes) break;
    shard_bytes += t.at.size;
    candidates.push_back(Candidate{std::move(shard), *where});
  }
  if (candidates.size() < 2) return;
  std::vector<manifest::PackLocation> wanted;
  wanted.reserve(candidates.size());
  for (const Candidate& c : candidates) wanted.push_back(c.at);
  const PackPlan plan = plan_pack_ranges(wanted, PackPlanOptions{options_.pack_gap, kDefaultWasteShare});
  const FetchCost packs = pack_cost(plan, store_->range_support(), options_.parallel);
  const FetchCost shards = shard_cost(candidates.size(), shard_bytes, options_.parallel);
  if (weigh(packs) >= weigh(shards)) return;

  // The transfers leave ready_ as running ones: requests joining them meanwhile wait for
  // their outcome, a cancelled one leaves them.
  // By (pack, offset): the content and the transfers it serves.
  std::map<std::pair<std::size_t, std::uint64_t>, std::pair<manifest::PackLocation, std::vector<std::uint64_t>>> tokens;
  for (const Candidate& c : candidates) {
    Transfer& t = transfers_.at(c.shard);
    ready_.erase({-t.priority, t.seq, c.shard});
    t.running = true;
    const std::uint64_t token = next_token_++;
    running_.emplace(token, c.shard);
    auto& entry = tokens[{c.at.pack, c.at.offset}];
    entry.first = c.at;
    entry.second.push_back(token);
  }
  std::vector<RangeRequest> requests;
  std::vector<PackAssembler> assemblers;
  std::vector<std::vector<std::vector<std::uint64_t>>> tokens_of;  // per request, per content
  requests.reserve(plan.packs.size());
  assemblers.reserve(plan.packs.size());
  for (const PackRanges& p : plan.packs) {
    const manifest::PackRef& ref = index->packs[p.pack];
    requests.push_back(RangeRequest{pack_rel(*at, ref), ref.size, p.ranges});
    std::vector<WantedContent> contents;
    std::vector<std::vector<std::uint64_t>> waiting;
    for (auto it = tokens.lower_bound({p.pack, 0}); it != tokens.end() && it->first.first == p.pack; ++it) {
      contents.push_back(WantedContent{it->second.first, {}});
      waiting.push_back(it->second.second);
    }
    assemblers.emplace_back(std::move(contents));
    tokens_of.push_back(std::move(waiting));
  }
  store_->fetch_ranges(
      requests, options_.parallel,
      [&](std::size_t r, std::uint64_t offset, std::span<const std::uint8_t> bytes) { assemblers[r].take(offset, bytes); },
      [&](std::size_t r, std::expected<void, ClientError> result) {
        // A pack that could not be read, or a record in it that does not match: the shards.
        if (!result) {
          if (result.error().kind != ClientError::Kind::Transport) packs_refused_ = true;
          for (const auto& waiting : tokens_of[r]) {
            for (std::uint64_t token : waiting) back_to_shard(token);
          }
          return;
        }
        for (std::size_t i = 0; i < assemblers[r].size(); ++i) {
          auto bytes = assemblers[r].decode(i);
          for (std::uint64_t token : tokens_of[r][i]) {
            const auto running = running_.find(token);
            if (running == running_.end()) continue;
            const auto t = transfers_.find(running->second);
            if (!bytes || t == transfers_.end() || !check_record(*store_, t->second.at, *bytes)) {
              packs_refused_ = true;
              back_to_shard(token);
              continue;
            }
            finish_transfer(token, *bytes, /*checked=*/true);
          }
        }
      });
  // Whatever no answer settled (a content with nothing to fetch among them): its shard.
  for (const auto& [where, entry] : tokens) {
    for (std::uint64_t token : entry.second) back_to_shard(token);
  }
}

std::expected<InstallReport, ClientError> RequestEngine::install(const InstallProgressFn& progress) {
  if (!started()) return std::unexpected(failed("the client has no engine thread"));
  if (!cache_) return std::unexpected(failed("install needs a cache directory (ClientOptions::cache_dir)"));
  using Installed = std::expected<InstallReport, ClientError>;
  return on_engine_thread<Installed>([this, &progress]() -> Installed {
    InstallReport report;
    if (auto done = run_install(progress, report); !done) return std::unexpected(std::move(done.error()));
    return report;
  });
}

std::optional<std::vector<std::uint8_t>> RequestEngine::from_boot_pack(std::string_view ns, std::uint32_t id) const {
  if (!boot_) return std::nullopt;
  auto entry = boot_->find_entry(ns, id);
  if (!entry) return std::nullopt;
  // The pack was checked whole; an entry that does not read is left to the shards.
  auto bytes = boot_->read_entry_data(*entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace quarvel::client::detail
