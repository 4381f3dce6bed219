/*
 * Splits index ranges over threads, either to fill or map memory or to run long loops whose
 * calling thread stays responsive. A process-wide forced count, when nonzero, overrides the
 * hardware count that limits range splitting. The chunk runner takes its chunk count from the
 * caller instead, and its workers share a stop flag, per-chunk progress counters and a locked
 * count of chunks still running.
 */
#include "sparse/rows/parallel_loops.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/interrupt.hpp"
#include "core/parallel_parts.hpp"

namespace zarvo::sparse {

namespace {
std::atomic<unsigned> forced_threads{0};
constexpr unsigned kMaxBuildThreads = 8;
}  // namespace

unsigned build_threads() {
  if (const unsigned forced = forced_threads.load(std::memory_order_relaxed)) return forced;
  // May report 0 when the count is unknown; the clamp turns that into 1. A forced count skips the
  // clamp, so it can exceed 8.
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, kMaxBuildThreads);
}

void set_build_threads(unsigned threads) { forced_threads.store(threads, std::memory_order_relaxed); }

void for_parts(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t, std::size_t)>& fn) {
  // With 8 threads, n = 10 and per_thread = 4 give 2 parts; n = 3 gives 0, so fn runs once here,
  // even for an empty range.
  const std::size_t parts = std::min<std::size_t>(build_threads(), per_thread ? n / per_thread : n);
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  in_parts(n, static_cast<unsigned>(parts), [&](unsigned, std::size_t begin, std::size_t end) { fn(begin, end); });
}

void map_room(void* begin, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Below this the threads would cost more than the pages.
  constexpr std::size_t kMapFrom = std::size_t{4} << 20;
  constexpr std::size_t kPerThread = std::size_t{2} << 20;
  if (bytes < kMapFrom) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so only pages lying wholly inside the range are
  // populated.
  const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page;
  const auto to = (reinterpret_cast<std::uintptr_t>(begin) + bytes) / page;
  if (to <= from) return;
  for_parts(to - from, kPerThread / page, [&](std::size_t first, std::size_t last) {
    if (last > first)
      madvise(reinterpret_cast<void*>((from + first) * page), (last - first) * page, MADV_POPULATE_WRITE);
  });
#else
  (void)begin;
  (void)bytes;
#endif
}

void run_chunks(std::size_t total, std::size_t chunks, const std::function<void(const ChunkWork&)>& work,
                const std::function<void(std::size_t)>& progress) {
  chunks = std::max<std::size_t>(1, std::min(chunks, total));
  std::atomic<bool> stop{false};
  std::vector<std::atomic<std::size_t>> done(chunks);
  std::mutex lock;
  std::condition_variable ended;
  std::size_t running = chunks;
  std::vector<std::thread> threads;
  // With room reserved, emplace_back never reallocates.
  threads.reserve(chunks);

  // Joins whatever was started, whichever way this function is left.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop.store(true, std::memory_order_relaxed);
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{threads, stop};

  auto run = [&work, &lock, &ended, &running](const ChunkWork& w) {
    work(w);
    std::lock_guard<std::mutex> guard(lock);
    // Decremented under the lock the waiter holds while testing it, so the last wake-up cannot be
    // lost.
    if (--running == 0) ended.notify_one();
  };
  std::size_t started = 0;
  try {
    for (; started < chunks; ++started) {
      // Neighbouring chunks share a bound, so none overlap or leave gaps: 10 over 3 gives 0-3,
      // 3-6, 6-10.
      ChunkWork w{started, total * started / chunks, total * (started + 1) / chunks, &stop, &done[started]};
      threads.emplace_back([&run, w] { run(w); });
    }
  } catch (const std::system_error&) {
    // No more threads to be had (no room for a thread's stack): the chunks not
    // handed out run here, one after the other.
  }
  for (std::size_t k = started; k < chunks; ++k) {
    check_interrupt();
    run(ChunkWork{k, total * k / chunks, total * (k + 1) / chunks, &stop, &done[k]});
  }
  while (true) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // Leaving here skips progress, so the last reported sum may fall short of total.
      if (ended.wait_for(guard, std::chrono::milliseconds(20), [&] { return running == 0; })) break;
    }
    // Runs with the lock released, so finishing workers are not held up; a throw unwinds through
    // Joiner.
    check_interrupt();
    std::size_t sum = 0;
    for (const auto& d : done) sum += d.load(std::memory_order_relaxed);
    progress(sum);
  }
}

}  // namespace zarvo::sparse
