// The row store of one constraint build and its finalisation.
//
// Every linear constraint row of a build is kept in coordinate form: one
// (row, column, value) triplet per stored coefficient and one right-hand side
// per row, in two blocks: "eq" (row . x == b) and "ub" (row . x <= b). A
// greater-or-equal row is stored negated as "ub". Rows are appended from
// sparse entries or coefficient maps and never from a dense row of all
// columns, so the store and the time to fill it follow the non-zeros.
//
// Finalisation turns the store into the generator's sparse rows (the
// matrices of the problem snapshot) and into the coordinate lists and
// csr_matrix lines of the script. Both read the same summed triplets, so the
// script and the LinearProblem always hold the same matrices.
#pragma once

#include <optional>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/numeric_rules.hpp"
#include "sparse/eval/eval_services.hpp"
#include "sparse/state.hpp"

namespace zarvo::sparse {

// The shared numeric rules (strict comparisons, separations, big-M).
using rules::kBigMDefault;
using rules::kBoolEps;
using rules::kCoefCutoff;

struct RowBlock {
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> cols;
  std::vector<double> data;
  std::vector<double> rhs;
  std::int64_t next_row = 0;  // number of rows stored so far

  // Room for `more_rows` rows of `more_triplets` triplets in all beyond
  // those stored, so that a long run of appends copies nothing. Growth stays
  // geometric, so that many small requests copy no more than appends would.
  void make_room(std::size_t more_rows, std::size_t more_triplets) {
    auto room = [](auto& v, std::size_t more) {
      if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
    };
    room(rhs, more_rows);
    room(rows, more_triplets);
    room(cols, more_triplets);
    room(data, more_triplets);
  }
};

// The row store (_ConstraintBuildState). Writers other than the append
// functions below must keep: rows/cols/data of a block equally long; every
// row number below next_row == rhs.size(); every column below the column
// count when the row was stored.
struct ConstraintBuildState {
  RowBlock eq;
  RowBlock ub;
  // "eq" or "ub"; anything else is a ValueError.
  RowBlock& block(std::string_view sense);
};

// Appends the rows of `from` (numbered from 0) after those of `into`, and
// empties `from`.
void append_block(RowBlock& into, RowBlock& from);
// Drops the rows stored after the first `rows` rows and `triplets` triplets.
void truncate_block(RowBlock& block, std::size_t rows, std::size_t triplets);

using SparseEntries = std::vector<std::pair<std::int64_t, double>>;

// Appends one row given as (column, coefficient) entries in any order:
// entries of one column are summed, the row is stored in ascending column
// order and sums of absolute value at most 1e-12 are dropped. A row with no
// stored entry still counts (its right-hand side is kept). `ncols` is the
// current column count; a column outside [0, ncols) is an IndexError. The
// entries are normalised in place (a caller may reuse the vector).
void append_sparse_entries(ConstraintBuildState& state, SparseEntries& entries, double rhs, std::string_view sense,
                           std::int64_t ncols);
inline void append_sparse_entries(ConstraintBuildState& state, SparseEntries&& entries, double rhs,
                                  std::string_view sense, std::int64_t ncols) {
  append_sparse_entries(state, entries, rhs, sense, ncols);
}
// A dense row (position = column) of a caller that already holds one.
void append_sparse_row(ConstraintBuildState& state, const std::vector<double>& row, double rhs,
                       std::string_view sense);
// A row given as column name -> coefficient. A name that is not a column is
// a SemanticError: dropping it would change the constraint.
void append_sparse_coef_row(const SparseState& gen, ConstraintBuildState& state, const Coeffs& coef_by_var,
                            double rhs, std::string_view sense);

// A coefficient map as a dense row, one float per current column; a name
// that is not a column adds nothing. Stores nothing.
std::vector<double> make_constraint_row(const SparseState& gen, const Coeffs& coef_dict);

// The power of ten that makes the side of `coeffs` whole-valued (integer
// columns, decimal coefficients; rules::whole_scale), nullopt when none does.
std::optional<double> whole_scale(const SparseState& gen, const Coeffs& coeffs);

// "L > rhs" -> (">=", rounded or shifted rhs); "<" likewise; others as
// given. `whole`: whether L is whole-valued.
std::pair<std::string, double> strict_adjusted_rhs(std::string_view op, double rhs_value, bool whole);

// Ends a constraint build: the generator's eq_rows/b_eq and ub_rows/b_ub
// become the store's rows (duplicates summed, columns ascending, 1e-12
// cut-off), and the eleven matrix lines are written to the script. A triplet
// outside its block or the column range is an IndexError, raised before
// anything changes.
void finalize_constraint_state(SparseState& gen, ConstraintBuildState& state);

}  // namespace zarvo::sparse
