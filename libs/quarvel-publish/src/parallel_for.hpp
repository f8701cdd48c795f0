#pragma once
// Work spread over a few threads, for the host's loops over many files.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quarvel::publish {

// `work(i)` for every i below `count`, on up to `max_threads` threads (this one among
// them; no more than the machine's cores). What a thread throws (no memory) is thrown
// again here once they are all done.
inline void parallel_for(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work) {
  const std::size_t threads =
      std::min<std::size_t>({count, max_threads, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::exception_ptr thrown;
  auto run = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      next = count;
      std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    } catch (const std::system_error&) {
      // Fewer threads.
    }
    run();
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace quarvel::publish
