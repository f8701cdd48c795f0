#include "curl_multi.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quarvel::client::detail {

bool CurlMulti::init() {
  multi_.reset(curl_multi_init());
  if (!multi_) return false;
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  return true;
}

void CurlMulti::wakeup() const {
  if (multi_) curl_multi_wakeup(multi_.get());
}

namespace {

// libcurl (7.88) can lose track of an HTTP/2 stream whose data it has already read off
// the socket: the stream holds the connection's input until its transfer runs, nothing
// wakes that transfer, and every stream of the connection waits until the stall timeout
// (seen as transfers of a batch stopping at the same byte count for 30 s). Pausing and
// resuming a transfer makes libcurl run it and look at the connection again, as if bytes
// had come in; for a stream that had no such data it is only a window update.
void kick_http2(const std::vector<CURL*>& in_multi) {
  for (CURL* easy : in_multi) {
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) continue;
    if (version != CURL_HTTP_VERSION_2_0) continue;
    curl_easy_pause(easy, CURLPAUSE_RECV);
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
}

}  // namespace

void CurlMulti::run(TransferQueue& queue, std::size_t parallel, MultiBatch& batch) {
  CURLM* multi = multi_.get();
  parallel = std::clamp<std::size_t>(parallel, 1, kMaxParallel);
  const long connections = one_connection_ ? 1L : static_cast<long>(parallel);
  if (one_connection_) {
    // Every transfer a stream of the one connection; past the server's own limit of
    // streams they wait for a free one instead of opening another connection.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(parallel));
  }
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);

  std::size_t active = 0;
  std::vector<CURL*> in_multi;  // the easy handles added to the multi handle
  auto quiet_since = Clock::now();  // when the network last had something for us
  while (true) {
    if (batch.abandoned()) {
      for (CURL* easy : in_multi) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        batch.not_started(easy);
      }
      return;
    }
    batch.tick();
    // Fill the free places: retries whose time has come first, then jobs in order.
    const auto now = Clock::now();
    while (active < parallel && batch.may_start()) {
      auto job = queue.next(now);
      if (!job && batch.pull(queue)) job = queue.next(now);
      if (!job) break;
      CURL* easy = batch.start(job->index, job->attempt);
      if (easy == nullptr) continue;
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        batch.not_started(easy);
        continue;
      }
      in_multi.push_back(easy);
      ++active;
    }
    if (active == 0 && queue.empty() && batch.finished()) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      std::erase(in_multi, easy);
      --active;
      batch.finish(easy, rc, queue);
    }
    if (active == 0 && queue.empty() && batch.finished()) break;
    if (active < parallel && batch.may_start() && (queue.has_fresh() || batch.pull(queue))) {
      continue;  // a place is free
    }

    // Wait for the network, or for the next retry when a place is free for it; while
    // transfers run, no longer than the check for a stalled HTTP/2 connection.
    auto wait = active > 0 ? kStallCheck : std::chrono::milliseconds(1000);
    if (active < parallel) wait = queue.until_next_retry(wait);
    if (wait.count() > 0 || active > 0) {
      int events = 0;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), &events);
      const auto woke = Clock::now();
      if (events > 0 || active == 0) {
        quiet_since = woke;
      } else if (woke - quiet_since >= kStallCheck) {
        kick_http2(in_multi);
        quiet_since = woke;
      }
    }
  }
}

}  // namespace quarvel::client::detail
