// Long compiled loops split over worker threads.
//
// A compiled loop body whose evaluation reads only shared, unchanging state
// (the compiled tree, the columns' grids, the data) can run its combinations
// in contiguous chunks, one worker thread per chunk, each worker with its own
// frame and scratch state writing into its own buffers. The caller then
// takes the chunks' results in chunk order, so the build sees exactly what
// the sequential loop would have produced.
//
// Workers never touch Python, the generator's name tables or its progress
// sink. While they run, the calling thread polls for Ctrl-C and reports
// progress; a stop asks every worker to end at its next combination, joins
// them all, and the interrupt leaves the call as it leaves a sequential loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace zarvo::sparse {

// Loops with fewer combinations than this run sequentially: starting the
// threads and merging their buffers would cost more than it saves.
inline constexpr std::size_t kParallelLoopFrom = 20000;

// The number of worker threads a loop may use: the count the test hook set,
// else the machine's hardware threads, at most 8. 1 means sequential.
unsigned build_threads();
// Forces the thread count (0 = automatic); for tests comparing the roads.
void set_build_threads(unsigned threads);

// Lowers `first` to `at` unless it already holds a smaller value: the
// first combination that any worker failed to build.
inline void note_failure_at(std::atomic<std::size_t>& first, std::size_t at) {
  std::size_t seen = first.load(std::memory_order_relaxed);
  while (at < seen && !first.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
  }
}

// What a worker sees of its chunk.
struct ChunkWork {
  std::size_t chunk;  // the chunk's number, 0 first
  std::size_t from;   // its first combination
  std::size_t to;     // one past its last
  const std::atomic<bool>* stop;       // set when the loop is to end now
  std::atomic<std::size_t>* done;      // combinations finished so far, for progress
};

// Runs `work` for `chunks` contiguous chunks of [0, total) on as many
// threads, and returns when all of them have ended. The calling thread
// waits, polls the interrupt and calls `progress(combinations done)` about
// every 20 ms; an exception from either (Ctrl-C) stops and joins the
// workers and is thrown on. `work` must not throw (it records its own
// failure).
void run_chunks(std::size_t total, std::size_t chunks, const std::function<void(const ChunkWork&)>& work,
                const std::function<void(std::size_t)>& progress);

// A worker's walk through its chunk: `build(frame, at)` builds combination
// `at` and says whether it could. The walk ends at the chunk's end, when the
// loop is to stop, at a combination past the first one any worker failed
// to build, or at its own failure (noted in `first_failure`);
// `stopped_at` (which the caller starts at w.from) is then the first
// combination not built. Progress is
// counted in batches.
template <class Nest, class Frame, class Build>
void walk_chunk(const Nest& nest, Frame& frame, const ChunkWork& w, std::atomic<std::size_t>& first_failure,
                std::size_t& stopped_at, const Build& build) {
  std::size_t at = w.from, unreported = 0;
  nest.run_range(frame, w.from, w.to, [&](Frame& f) {
    if (w.stop->load(std::memory_order_relaxed) || at > first_failure.load(std::memory_order_relaxed))
      return false;
    if (!build(f, at)) {
      note_failure_at(first_failure, at);
      return false;
    }
    stopped_at = ++at;
    if (++unreported == 1024) {
      w.done->fetch_add(unreported, std::memory_order_relaxed);
      unreported = 0;
    }
    return true;
  });
}

// Calls fn(from, to) over contiguous parts of [0, n), on several threads
// when n is large (at least `per_thread` items a thread), else once on the
// calling thread. For filling large fresh arrays: the first touch of new
// memory (the kernel zeroing its pages) is then shared out as well. `fn`
// must not throw.
void for_parts(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t, std::size_t)>& fn);

// Maps the pages of [begin, begin + bytes), memory allocated but not yet
// written (the room beyond a vector's size), on several threads, so that a
// long copy into it on one thread runs at the speed of memory instead of
// stopping at each new page for the kernel to give it out. What the memory
// holds is left as it is. Short ranges, and kernels that cannot, are left to
// the copy.
void map_room(void* begin, std::size_t bytes);

// The room for `more` items after the end of `v` (within its capacity), mapped.
template <class Vector>
void map_room_after(Vector& v, std::size_t more) {
  more = std::min(more, v.capacity() - v.size());
  map_room(v.data() + v.size(), more * sizeof(*v.data()));
}

// A vector of `n` zeros (value-initialised items) whose pages were mapped on
// several threads before they were written.
template <class T>
std::vector<T> zeroed(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  map_room_after(v, n);
  v.resize(n);
  return v;
}

}  // namespace zarvo::sparse
