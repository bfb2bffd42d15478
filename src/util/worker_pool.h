// A bounded pool for one batch of requests: runs work(i) for every i in [0, count) on at most
// `workers` threads and hands back what each call returned, in the order the calls finished.
// A worker takes no new job once `stopping()` is true (Ctrl-C, or a failure that makes the
// rest pointless); calls already running finish, so nothing is cut off mid-request.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/closable_queue.h"
#include "util/error.h"

namespace docferry {

// More upload threads than this only add memory and scheduling cost, never speed: past this
// bound the requested concurrency is capped.
inline constexpr int64_t kMaxUploadWorkers = 256;

template <typename T>
struct Finished {
  size_t Index;  // which job
  T Value;       // what work(index) returned
};

// The number of workers for `jobs` jobs: the smaller of the two, capped at kMaxUploadWorkers.
inline size_t PoolSize(int64_t concurrency, size_t jobs) {
  const int64_t limit = std::clamp<int64_t>(concurrency, 1, kMaxUploadWorkers);
  return std::min(jobs, static_cast<size_t>(limit));
}

// Fails only when not a single worker thread could be started.
template <typename T>
Result<std::vector<Finished<T>>> RunBounded(size_t count, size_t workers, const std::function<T(size_t)>& work,
                                            const std::function<bool()>& stopping) {
  std::vector<Finished<T>> finished;
  if (count == 0) return finished;
  ClosableQueue<size_t> jobs(count);
  ClosableQueue<Finished<T>> results(count);
  std::latch running(static_cast<std::ptrdiff_t>(workers));
  auto worker = [&] {
    while (std::optional<size_t> next = jobs.Pop()) {
      if (stopping()) break;
      results.Push(Finished<T>{*next, work(*next)});
    }
    running.count_down();
  };

  std::vector<std::jthread> threads;
  threads.reserve(workers);
  std::optional<Error> startError;
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      // The machine ran out of threads: carry on with the workers that did start.
      running.count_down(static_cast<std::ptrdiff_t>(workers - i));
      startError = Error(fmt::format("cannot start worker threads: {}", e.what()));
      break;
    }
  }
  if (threads.empty()) {
    jobs.Close();
    return std::unexpected(*startError);
  }

  for (size_t i = 0; i < count; ++i) jobs.Push(i);
  jobs.Close();
  running.wait();
  results.Close();
  finished.reserve(count);
  while (std::optional<Finished<T>> outcome = results.Pop()) finished.push_back(std::move(*outcome));
  return finished;
}

}  // namespace docferry
