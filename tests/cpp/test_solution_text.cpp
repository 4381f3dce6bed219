#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/solution_text.hpp"

namespace {

using zarvo::joined;
using zarvo::TextPieces;

// The order of a stable sort of the names by their bytes.
std::vector<std::uint32_t> name_order(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  return order;
}

const std::vector<std::string> kNames = {"b", "a", "c", "a", "d\"q", "e", "b", "f", "g", "h"};
const std::vector<double> kValues = {1.0, 2.0, 0.0, 3.5, -1e-9, std::numeric_limits<double>::infinity(),
                                     -0.0, 5e-9, 1e16, -2.0};

}  // namespace

// Any number of threads, more threads than columns among them, writes the
// bytes that one thread writes; a repeated name keeps its last column's value
// also when its columns fall in different pieces.
TEST(SolutionText, PiecesJoinToTheTextOfOneThread) {
  const auto order = name_order(kNames);
  const std::string lines = joined(zarvo::solution_lines(kNames, kValues.data(), 1));
  const std::string json = joined(zarvo::solution_json(kNames, order, kValues.data(), 1));
  EXPECT_EQ(lines, "b: 1.0\na: 2.0\na: 3.5\ne: inf\ng: 1e+16\nh: -2.0");
  EXPECT_EQ(json,
            "{\n    \"a\": 3.5,\n    \"b\": -0.0,\n    \"c\": 0.0,\n    \"d\\\"q\": -1e-09,\n    \"e\": Infinity,"
            "\n    \"f\": 5e-09,\n    \"g\": 1e+16,\n    \"h\": -2.0\n  }");
  for (unsigned threads : {2u, 3u, 4u, 7u, 8u, 10u, 64u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(joined(zarvo::solution_lines(kNames, kValues.data(), threads)), lines);
    const TextPieces pieces = zarvo::solution_json(kNames, order, kValues.data(), threads);
    EXPECT_EQ(joined(pieces), json);
    std::string copied(zarvo::total_size(pieces), '\0');
    EXPECT_TRUE(zarvo::copy_pieces(pieces, copied.data()));
    EXPECT_EQ(copied, json);
  }
}

// Pieces that hold nothing (every value of theirs too small to print, every
// name of theirs repeated later) leave no separator behind.
TEST(SolutionText, EmptyPiecesLeaveNoSeparator) {
  const std::vector<std::string> names = {"x", "x", "x", "x", "y", "y", "y", "z"};
  const std::vector<double> values = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 7.0, 0.0};
  const auto order = name_order(names);
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(joined(zarvo::solution_lines(names, values.data(), threads)), "y: 7.0");
    EXPECT_EQ(joined(zarvo::solution_json(names, order, values.data(), threads)),
              "{\n    \"x\": 0.0,\n    \"y\": 7.0,\n    \"z\": 0.0\n  }");
  }
  const std::vector<double> zeros(names.size(), 0.0);
  EXPECT_EQ(joined(zarvo::solution_lines(names, zeros.data(), 4)), "");
  EXPECT_EQ(joined(zarvo::solution_json({}, {}, nullptr, 4)), "{}");
  EXPECT_EQ(joined(zarvo::solution_lines({}, nullptr, 4)), "");
}

TEST(SolutionText, CopyTellsWhetherEveryByteIsAscii) {
  // Long enough to be copied on several threads, with the byte past ASCII in
  // the last piece, after the last whole word.
  const TextPieces pieces = {std::string(3 << 20, 'a'), std::string(3 << 20, 'b'), "xyz\xc3\xa9"};
  std::string copied(zarvo::total_size(pieces), '\0');
  EXPECT_FALSE(zarvo::copy_pieces(pieces, copied.data()));
  EXPECT_EQ(copied, joined(pieces));
  const TextPieces ascii = {std::string(5 << 20, 'a'), "", std::string(1 << 20, '\x7f')};
  std::string plain(zarvo::total_size(ascii), '\0');
  EXPECT_TRUE(zarvo::copy_pieces(ascii, plain.data()));
  EXPECT_EQ(plain, joined(ascii));
}

TEST(SolutionText, ThreadsOnlyForLargeSolutions) {
  EXPECT_EQ(zarvo::text_threads(0), 1u);
  EXPECT_EQ(zarvo::text_threads(zarvo::kParallelTextColumns - 1), 1u);
  const unsigned large = zarvo::text_threads(zarvo::kParallelTextColumns);
  EXPECT_GE(large, 1u);
  EXPECT_LE(large, zarvo::kMaxTextThreads);
}
