// Worker threads of the long compiled loops: the chunks cover the loop once,
// in order; a stop reaches the workers; parts of an array fill it once; the
// row blocks of the chunks join in order.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "sparse/rows/parallel_loops.hpp"
#include "sparse/rows/rows.hpp"

using namespace zarvo::sparse;

namespace {

struct ThreadCount {
  explicit ThreadCount(unsigned n) { set_build_threads(n); }
  ~ThreadCount() { set_build_threads(0); }
};

}  // namespace

TEST(ParallelLoops, ChunksCoverTheLoopOnceInOrder) {
  for (std::size_t chunks : {1, 3, 8}) {
    std::vector<int> seen(100003, 0);
    std::vector<std::pair<std::size_t, std::size_t>> bounds(chunks);
    run_chunks(
        seen.size(), chunks,
        [&](const ChunkWork& w) {
          bounds[w.chunk] = {w.from, w.to};
          for (std::size_t k = w.from; k < w.to; ++k) ++seen[k];
        },
        [](std::size_t) {});
    for (int s : seen) ASSERT_EQ(s, 1);
    EXPECT_EQ(bounds.front().first, 0u);
    EXPECT_EQ(bounds.back().second, seen.size());
    for (std::size_t k = 1; k < chunks; ++k) EXPECT_EQ(bounds[k].first, bounds[k - 1].second);
  }
}

TEST(ParallelLoops, AnErrorOfTheWaitingThreadStopsAndJoinsTheWorkers) {
  std::atomic<int> stopped{0};
  EXPECT_THROW(run_chunks(
                   4, 4,
                   [&](const ChunkWork& w) {
                     while (!w.stop->load()) {
                     }
                     ++stopped;
                   },
                   [](std::size_t) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(stopped.load(), 4);  // every worker saw the stop and was joined
}

TEST(ParallelLoops, PartsFillAnArrayOnce) {
  ThreadCount four(4);
  for (std::size_t n : {0, 5, 1000, 1 << 20}) {
    std::vector<int> out(n, 0);
    for_parts(n, 1000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) out[k] += static_cast<int>(k % 7) + 1;
    });
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(out[k], static_cast<int>(k % 7) + 1);
  }
  EXPECT_EQ(build_threads(), 4u);
}

TEST(ParallelLoops, BlocksJoinInOrderAndTruncate) {
  ConstraintBuildState a, b;
  append_sparse_entries(a, {{0, 1.0}}, 1.0, "ub", 3);
  append_sparse_entries(b, {{1, 2.0}, {2, 3.0}}, 2.0, "ub", 3);
  append_sparse_entries(b, {}, 3.0, "ub", 3);
  append_sparse_entries(b, {{0, 4.0}}, 4.0, "ub", 3);
  truncate_block(b.ub, 2, 2);  // the last row goes
  append_block(a.ub, b.ub);
  EXPECT_EQ(a.ub.rows, (std::vector<std::int64_t>{0, 1, 1}));
  EXPECT_EQ(a.ub.cols, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(a.ub.data, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(a.ub.rhs, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(a.ub.next_row, 3);
  EXPECT_TRUE(b.ub.rhs.empty() && b.ub.rows.empty() && b.ub.next_row == 0);
}

TEST(ParallelLoops, MappedRoomKeepsWhatTheVectorHoldsAndZeroedVectorsAreZero) {
  ThreadCount four(4);
  // 16 MB of room (above the size from which pages are mapped), starting
  // inside a page that already holds items.
  std::vector<std::int64_t> v;
  v.reserve(std::size_t{1} << 21);
  for (std::int64_t k = 0; k < 1001; ++k) v.push_back(k * 3 - 7);
  map_room_after(v, v.capacity());  // more than the room: only the room is mapped
  map_room_after(v, 0);
  ASSERT_EQ(v.size(), 1001u);
  for (std::int64_t k = 0; k < 1001; ++k) ASSERT_EQ(v[static_cast<std::size_t>(k)], k * 3 - 7);
  v.resize(v.capacity(), 5);
  EXPECT_EQ(v.back(), 5);
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 21}) {
    const std::vector<double> z = zeroed<double>(n);
    ASSERT_EQ(z.size(), n);
    for (double x : z) ASSERT_EQ(x, 0.0);
  }
}
