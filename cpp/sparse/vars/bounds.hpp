// Bounds and big-M of the sparse generator: the bound pre-pass that narrows
// declared column bounds from single-variable constraints, interval bounds of
// variables and simple linear expressions, big-M constants of comparisons,
// named auxiliary binaries, the and/or recognisers, and the conjunction and
// disjunction linearisers.
//
// Big-M is taken from the declared column bounds (as narrowed by the
// pre-pass) intersected with the bounds recorded from single-variable
// constraints. A variable without a finite bound on a side the estimate
// needs gets BIG_M_DEFAULT and a warning that names it: a smaller range is
// never assumed silently, since it would cut off feasible points.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "sparse/eval/eval_services.hpp"
#include "sparse/state.hpp"

namespace zarvo::sparse {

// (lower, upper); nullopt is an unknown or unbounded side.
using Interval = std::pair<std::optional<double>, std::optional<double>>;

class Bounds {
 public:
  Bounds(SparseState& gen, EvalServices& eval, LogSink& log) : gen_(gen), eval_(eval), log_(log) {}

  // Narrows `bounds` (one pair per column, positions from `var_indices`)
  // from the constraints "x op c" with op in <=, >=, ==, also inside forall
  // blocks over literal integer ranges. Only ever narrows; writes nothing
  // else. Called by the variable phase before it stores the bounds.
  void tighten_bounds_from_constraints(std::vector<ColumnBounds>& bounds, const NameIndex& var_indices,
                                       const Value& constraints);

  Interval var_bounds_safe(const Value& node);
  Interval linear_bounds_safe(const Value& node);

  // M for one comparison node: exceeds by at least 1.0 every absolute value
  // of (left - right) over the columns' bounds; BIG_M_DEFAULT (at least)
  // when a column involved has no finite bound.
  double big_m_for_comparison(const Value& comp, const Value& env);
  // Best known (lower, upper) of a column name; values as stored.
  std::pair<Value, Value> infer_var_bounds(const std::string& vname);
  // Finite bounds of a column for big-M: declared, recorded from
  // single-variable constraints, and, where neither gives a side, derived
  // from the model's linear rows; nullopt on a side without any.
  Interval column_interval(const std::string& name);
  // The big-M of the less-or-equal row number `row` that relaxes
  // "q <= 0", q = coeffs . x + constant: at least `margin` above the largest
  // value q takes within the columns' bounds (and above 0). Each side of
  // every column counts on its own: only the bound on the side that raises
  // q is needed. Where a column lacks it, the model gives no such value: the
  // M is BIG_M_DEFAULT or more (above the width of every bounded term, so
  // that the row's flags are its only 0/1 columns with a coefficient of +-M),
  // the row is noted as resting on an assumed bound (SparseState::
  // AssumedBigM) and a warning names the column and the bound it lacks once.
  double cover(const Coeffs& coeffs, double constant, std::int64_t row, double margin = 0.0);

  // Recorded bounds: a lower bound only grows, an upper bound only shrinks.
  void tighten_lower_bound(const std::string& symbol, double val);
  void tighten_upper_bound(const std::string& symbol, double val);

  // A new 0/1 integer column under the first free name among base_name,
  // base_name_1, ...; objective coefficient 0.0; listed in aux_created.
  std::string ensure_aux_binary(const std::string& base_name);

  // A conjunction of comparison nodes (`comparisons` a list; `env` a
  // mapping or None), one row each, appended straight to the generator's
  // rows: "==" to eq_rows/b_eq, "<=", ">=", "<" and ">" to ub_rows/b_ub
  // (a strict comparison as the non-strict one moved past its bound, as
  // everywhere else). A "!=" member holds when either strict half holds, so
  // it is written as the disjunction of its halves (linearize_or). Rows are
  // dense: one entry per current column, zeros kept.
  void expand_and(const Value& comparisons, const Value& env = Value());
  // A disjunction of comparison nodes: one "or_flag" binary per disjunct
  // (a "!=" gives two disjuncts, its strict halves), rows that hold the
  // disjunct when its binary is 1 and are slack when it is 0 (big-M from
  // cover(), so no feasible point is cut off), and the row "sum of the
  // binaries >= 1"; all appended to ub_rows/b_ub as dense rows.
  void linearize_or(const Value& comparisons, const Value& env = Value());


 private:
  // d . x + k of a comparison (left - right); the right side may be a plain number.
  struct Difference {
    Coeffs coeffs;
    double k = 0.0;
  };
  // `fold`: the sides are folded as constraint sides (accumulate_sum_to_dict)
  // rather than evaluated.
  Difference difference(const Value& comp, const Value& env, bool fold = false);
  // The parts "e . x + c <= 0" of one comparison node ("==" gives two),
  // strict ones moved past their bound; the operator is read as a required
  // key.
  std::vector<Difference> le_zero_parts(const Value& comp, const Value& env, bool fold);
  // A dense row of e (one entry per current column) appended to `rows`.
  void push_dense(RowStore& rows, const Coeffs& e, std::int64_t flag = -1, double flag_coef = 0.0);
  double big_m_of(const Difference& d);
  // The warning that the column `name` lacks its lower and/or upper bound,
  // for the sides not named in one before.
  void warn_lacking(const std::string& name, bool lower, bool upper);
  // Declared and recorded bounds only.
  Interval known_interval(const std::string& name);
  // The derived bounds, made on first need.
  const std::pair<std::vector<double>, std::vector<double>>& derived_bounds();

  SparseState& gen_;
  EvalServices& eval_;
  LogSink& log_;
};


}  // namespace zarvo::sparse
