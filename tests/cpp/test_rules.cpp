// Bound propagation over linear rows (the bounds big-M values rest on where
// a model declares none).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rules/bound_propagation.hpp"

using zarvo::rules::PropagationRow;
using zarvo::rules::propagate_bounds;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  std::vector<PropagationRow> rows;
  std::vector<double> lower, upper;
  std::vector<int> integer;
  std::vector<double> want_lower, want_upper;
};

void expect_near(double got, double want, const char* name, std::size_t j) {
  if (std::isinf(want)) {
    EXPECT_EQ(got, want) << name << " column " << j;
    return;
  }
  // Derived bounds are widened by a relative 1e-9, never narrowed.
  EXPECT_NEAR(got, want, 1e-8 * std::max(1.0, std::fabs(want))) << name << " column " << j;
}

}  // namespace

TEST(BoundPropagation, DerivesBoundsFromRows) {
  const std::vector<Case> cases = {
      {"x + z <= 5e6, z >= 0", {{{{0, 1.0}, {1, 1.0}}, 5e6, false}}, {0, 0}, {kInf, kInf}, {0, 0}, {0, 0}, {5e6, 5e6}},
      {"x <= y, y <= 3 (a chain)", {{{{0, 1.0}, {1, -1.0}}, 0.0, false}, {{{1, 1.0}}, 3.0, false}},
       {0, 0}, {kInf, kInf}, {0, 0}, {0, 0}, {3, 3}},
      {"x + z == 10, z >= 0, x >= -5", {{{{0, 1.0}, {1, 1.0}}, 10.0, true}}, {-5, 0}, {kInf, kInf}, {0, 0},
       {-5, 0}, {10, 15}},
      {"-x <= -2 gives a lower bound", {{{{0, -1.0}}, -2.0, false}}, {-kInf}, {kInf}, {0}, {2}, {kInf}},
      {"2x <= 7 on an integer column", {{{{0, 2.0}}, 7.0, false}}, {0}, {kInf}, {1}, {0}, {3}},
      {"two unbounded terms give nothing", {{{{0, 1.0}, {1, 1.0}}, 4.0, false}}, {-kInf, -kInf}, {kInf, kInf},
       {0, 0}, {-kInf, -kInf}, {kInf, kInf}},
      {"one unbounded term is bounded by the rest", {{{{0, 1.0}, {1, 1.0}}, 4.0, false}}, {-kInf, 1}, {kInf, kInf},
       {0, 0}, {-kInf, 1}, {3, kInf}},
      {"declared bounds are only narrowed", {{{{0, 1.0}}, 9.0, false}}, {0}, {5}, {0}, {0}, {5}},
  };
  for (const Case& c : cases) {
    std::vector<double> lower = c.lower, upper = c.upper;
    EXPECT_FALSE(propagate_bounds(c.rows, lower, upper, c.integer)) << c.name;
    for (std::size_t j = 0; j < lower.size(); ++j) {
      expect_near(lower[j], c.want_lower[j], c.name, j);
      expect_near(upper[j], c.want_upper[j], c.name, j);
      // Never tighter than the rows allow.
      if (std::isfinite(c.want_upper[j])) {
        EXPECT_GE(upper[j], c.want_upper[j]) << c.name;
      }
      if (std::isfinite(c.want_lower[j])) {
        EXPECT_LE(lower[j], c.want_lower[j]) << c.name;
      }
    }
  }
}

TEST(BoundPropagation, InfeasibleRowsEndAfterTheRoundLimit) {
  // x >= y + 1 and y >= x + 1 push each other up forever.
  std::vector<PropagationRow> rows = {{{{0, -1.0}, {1, 1.0}}, -1.0, false}, {{{1, -1.0}, {0, 1.0}}, -1.0, false}};
  std::vector<double> lower = {0, 0}, upper = {kInf, kInf};
  propagate_bounds(rows, lower, upper, {0, 0}, 5);
  EXPECT_TRUE(std::isfinite(lower[0]) && std::isfinite(lower[1]));
}

TEST(BoundPropagation, CrossedBoundsStopThePassesAndKeepTheBoundsGiven) {
  // (rows, lower, upper, integer) whose rows admit no point.
  struct Crossed {
    const char* name;
    std::vector<PropagationRow> rows;
    std::vector<double> lower, upper;
    std::vector<int> integer;
  };
  const std::vector<Crossed> cases = {
      // 2y + 5x == 15 and 2x + 5y == 20 give 21y = 70: no whole y; the rounded bounds
      // cross, and passes that went on would drive them apart to 1e15.
      {"two equalities without a whole point",
       {{{{1, 2.0}, {0, 5.0}}, 15.0, true}, {{{1, 2.0}, {0, -1.0}}, 8.0, false}, {{{0, 2.0}, {1, 5.0}}, 20.0, true}},
       {-kInf, 1}, {kInf, kInf}, {1, 1}},
      {"x + y <= 1 with x, y >= 0.75", {{{{0, 1.0}, {1, 1.0}}, 1.0, false}}, {0.75, 0.75}, {kInf, kInf}, {0, 0}},
      {"x >= y + 1, y >= x + 1 within 0..10", {{{{0, -1.0}, {1, 1.0}}, -1.0, false}, {{{1, -1.0}, {0, 1.0}}, -1.0, false}},
       {0, 0}, {10, 10}, {0, 0}},
  };
  for (const Crossed& c : cases) {
    std::vector<double> lower = c.lower, upper = c.upper;
    EXPECT_TRUE(propagate_bounds(c.rows, lower, upper, c.integer)) << c.name;
    EXPECT_EQ(lower, c.lower) << c.name;
    EXPECT_EQ(upper, c.upper) << c.name;
  }
}
