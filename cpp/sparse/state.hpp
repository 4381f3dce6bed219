// The state of one sparse generator: the shared state of the abstract base
// (column registry, code-line buffer, right-hand sides) plus what the sparse
// generator adds: rows kept sparse, the positions of the metadata lines, the
// structural caches and the objective constant. Plain records that the build
// phases fill and the script writer and the problem snapshot only read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "core/whole_place.hpp"
#include "opl/plain_rows.hpp"
#include "sparse/base.hpp"

namespace zarvo::sparse {

// One sparse row: column indices and coefficients, in insertion order.
struct SparseRow {
  std::vector<std::int64_t> cols;
  std::vector<double> vals;
};

// A block of sparse rows in compressed sparse row form: the columns and
// values of all rows in two arrays and where each row starts, so that a
// block of a million rows is three arrays, not two million small vectors.
// Reading a row by position gives a copy; the accessors read in place.
class RowStore {
 public:
  RowStore() = default;
  RowStore(std::initializer_list<SparseRow> rows) {
    for (const SparseRow& r : rows) push_back(r);
  }
  RowStore(std::vector<std::int64_t> indptr, std::vector<std::int64_t> indices, std::vector<double> data)
      : indptr_(std::move(indptr)), indices_(std::move(indices)), data_(std::move(data)) {}

  std::size_t size() const { return indptr_.size() - 1; }
  bool empty() const { return size() == 0; }
  void push_back(const SparseRow& row) { push_row(row.cols.data(), row.vals.data(), std::min(row.cols.size(), row.vals.size())); }
  void push_row(const std::int64_t* cols, const double* vals, std::size_t n) {
    indices_.insert(indices_.end(), cols, cols + n);
    data_.insert(data_.end(), vals, vals + n);
    indptr_.push_back(static_cast<std::int64_t>(indices_.size()));
  }
  // Shortens the block, or appends empty rows.
  void resize(std::size_t n) {
    if (n < size()) {
      indptr_.resize(n + 1);
      indices_.resize(static_cast<std::size_t>(indptr_.back()));
      data_.resize(static_cast<std::size_t>(indptr_.back()));
    }
    while (size() < n) indptr_.push_back(indptr_.back());
  }
  SparseRow operator[](std::size_t r) const {
    return SparseRow{{row_cols(r), row_cols(r) + row_size(r)}, {row_vals(r), row_vals(r) + row_size(r)}};
  }
  std::size_t row_size(std::size_t r) const { return static_cast<std::size_t>(indptr_[r + 1] - indptr_[r]); }
  const std::int64_t* row_cols(std::size_t r) const { return indices_.data() + indptr_[r]; }
  const double* row_vals(std::size_t r) const { return data_.data() + indptr_[r]; }
  const std::vector<std::int64_t>& indptr() const { return indptr_; }
  const std::vector<std::int64_t>& indices() const { return indices_; }
  const std::vector<double>& data() const { return data_; }

 private:
  std::vector<std::int64_t> indptr_{0};
  std::vector<std::int64_t> indices_;
  std::vector<double> data_;
};

// Dense rows (one float per column) of a block of sparse rows, for callers
// that ask for them; the generator itself never holds dense rows.
Value dense_rows(const RowStore& rows, std::size_t width);

// The four metadata lines of the script.
enum class MetaLine { VarNames = 0, Bounds = 1, Integrality = 2, Objective = 3 };

struct SparseState : SciPyCodeGeneratorBase {
  SparseState() = default;

  // Top-level rows the parser kept as numbers (null when none): the
  // constraint build folds them at their places, the bound propagation reads
  // them as nodes.
  opl::PlainRowsPtr plain_rows;

  // Equality and less-or-equal rows; their right-hand sides are b_eq / b_ub.
  RowStore eq_rows;
  RowStore ub_rows;
  // Positions in scipy_code_lines of the metadata lines the phases wrote.
  std::vector<std::pair<std::size_t, MetaLine>> meta_lines;
  Value comparison_truth_cache = Value::dict();
  Value bool_subtree_cache = Value::dict();
  double obj_const_offset = 0.0;
  // Next number of an implication flag column (absent before the first).
  std::optional<std::int64_t> impl_counter;
  // Bounds recorded from single-variable constraints during the constraint
  // build, keyed by column name and, for an element, its array name.
  std::unordered_map<std::string, double> collected_lbs;
  std::unordered_map<std::string, double> collected_ubs;
  // Auxiliary binaries of the current constraint build (absent before one).
  std::optional<std::vector<std::string>> aux_created;
  // The columns of an array variable over whole-number ranges, laid out in
  // index order from `base`: the column of (i1, ..., ik) is base +
  // sum((i_d - lower_d) * stride_d). Recorded by the variable phase for
  // arrays whose every index range is consecutive whole numbers.
  struct ColumnGrid {
    std::int64_t base = 0;
    std::vector<std::int64_t> lower;
    std::vector<std::int64_t> size;
    // The place of `at` in dimension `k` (at - lower[k]) when it lies inside
    // it, taken without overflow for any whole number; -1 when outside.
    std::int64_t place(std::size_t k, std::int64_t at) const {
      return whole_place(lower[k], static_cast<std::uint64_t>(size[k]), at);
    }
  };
  std::unordered_map<std::string, ColumnGrid> column_grids;
  // Arrays with an element spelled with its indices in brackets, because
  // another element of the array already had its name_i_j spelling.
  std::unordered_set<std::string> respelled_arrays;
  // The bounds already named in a big-M warning, each as the variable's name
  // followed by " lower" or " upper" (one warning for each lacking bound).
  std::unordered_set<std::string> big_m_warned;
  // Bounds of the columns derived from the model's linear rows, made the
  // first time a big-M meets a column without a finite bound: lower and
  // upper by column position, infinite where none is derived.
  std::optional<std::pair<std::vector<double>, std::vector<double>>> derived_bounds;
  // Every big-M that rests on BIG_M_DEFAULT: the `m` that the row assumes
  // its relaxed quantity to stay under, and the columns without the bound it
  // needs (`lacks_lower[k]`: the bound that columns[k] lacks is its lower
  // one, else its upper one). `row` is the less-or-equal row
  // that carries it (the flags of that row are its 0/1 columns with a
  // coefficient of +-m; the row binds exactly when every flag sits where its
  // term is largest), and `line` the model line of its constraint (0 when
  // unknown). The solve never reports an optimum that rests on such a row.
  struct AssumedBigM {
    double m = 0.0;
    std::vector<std::string> columns;
    std::vector<bool> lacks_lower;
    std::int64_t row = -1;
    std::int64_t line = 0;
  };
  std::vector<AssumedBigM> assumed_big_m;
  // Model line of the constraint being built (0 outside one).
  std::int64_t constraint_line = 0;
  // Node objects whose identity is part of a truth-cache key: kept alive
  // with the generator so that no later node can take their identity.
  std::vector<Value> truth_key_nodes;
  std::unordered_set<const void*> truth_key_node_ids;

  // False while a build only makes the problem (the direct road to the
  // solver): then no script line is written, and the phases skip the texts
  // of their large lines.
  bool script_text = true;

  std::string indent() const { return std::string(static_cast<std::size_t>(indent_level) * 4, ' '); }
  void add_code_line(const std::string& line) {
    if (script_text) scipy_code_lines.push_back(indent() + line);
  }
  // A metadata line: written like any line, its position recorded so that the
  // final refresh rewrites exactly this line.
  void add_meta_line(MetaLine kind, const std::string& line) {
    if (!script_text) return;
    meta_lines.emplace_back(scipy_code_lines.size(), kind);
    add_code_line(line);
  }
  std::string joined_code() const;

  // Enters a new column with its bound pair and integrality flag. Two
  // columns of one name would make the results record lose one of them, so
  // a repeated name is a SemanticError.
  std::int64_t add_column(const std::string& name, ColumnBounds bound, int integer);
};

}  // namespace zarvo::sparse
