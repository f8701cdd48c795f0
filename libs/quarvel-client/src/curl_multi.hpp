#pragma once
// The one libcurl multi loop of the HTTP and S3 stores. A batch is a TransferQueue of
// jobs (indices the store knows the meaning of) and a MultiBatch that turns a job into an
// easy handle and judges each finished transfer. The driver keeps at most `parallel`
// transfers running and the multi handle's connections capped to as many, waits in
// curl_multi_poll for the network or for the next retry to come due, and returns when
// every job is done.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "curl_transfer.hpp"

namespace quarvel::client::detail {

class MultiBatch {
 public:
  virtual ~MultiBatch() = default;

  /// Whether a transfer may start now, besides the cap on how many run at once.
  [[nodiscard]] virtual bool may_start() const { return true; }

  /// The easy handle for attempt `attempt` of job `index`, set up to run; nullptr when
  /// none can be had (the batch has then reported the job as done).
  virtual CURL* start(std::size_t index, int attempt) = 0;

  /// `easy`, from start(), could not be added to the multi handle: report its job.
  virtual void not_started(CURL* easy) = 0;

  /// `easy` finished with `rc` (it is out of the multi handle, its error buffer unset):
  /// report its job, or put it back in `queue` for another attempt.
  virtual void finish(CURL* easy, CURLcode rc, TransferQueue& queue) = 0;

  /// A fed batch: adds the next job to `queue` when one is to start now; false when none.
  virtual bool pull(TransferQueue& queue) {
    (void)queue;
    return false;
  }

  /// Whether the run may return once nothing runs or waits (a fed batch: once its feed
  /// is ending).
  [[nodiscard]] virtual bool finished() { return true; }

  /// Called whenever the loop wakes (a fed batch lets its feed take in what arrived).
  virtual void tick() {}

  /// Whether the run is to return at once; the transfers running are then dropped, each
  /// through not_started().
  [[nodiscard]] virtual bool abandoned() { return false; }
};

class CurlMulti {
 public:
  /// How long running transfers may go without a byte from the network before the run
  /// nudges their HTTP/2 streams (see kick_http2 in the source).
  static constexpr std::chrono::milliseconds kStallCheck{100};

  /// Makes the multi handle; false when libcurl cannot.
  [[nodiscard]] bool init();
  [[nodiscard]] bool ready() const { return multi_ != nullptr; }
  /// HTTP/2 spoken without asking (h2c): every transfer goes over one connection. A
  /// second connection would be opened as HTTP/1.1, which such a server cannot answer.
  void use_one_connection() { one_connection_ = true; }

  /// Runs every job of `queue` through `batch`, at most `parallel` (1 to kMaxParallel)
  /// at once over at most as many connections, kept for the next call.
  void run(TransferQueue& queue, std::size_t parallel, MultiBatch& batch);

  /// Interrupts the wait of a run from another thread (curl_multi_wakeup).
  void wakeup() const;

 private:
  std::unique_ptr<CURLM, MultiFree> multi_;
  bool one_connection_ = false;
};

}  // namespace quarvel::client::detail
