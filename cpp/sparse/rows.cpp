/*
 * Collects constraint rows as triplets in an equality and an inequality block, then turns them
 * into sorted sparse rows on the generator. Each append function picks a block by its sense and
 * ends in store_row, which gives the row the next free number. finalize_constraint_state runs
 * after the appends: it checks and cleans both blocks, moves the results into the generator and,
 * when script text is wanted, writes the same rows as Python source lines.
 */
#include "sparse/rows.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::sparse {

namespace {

// The comparison is strict, so a value equal to the cut-off is dropped, and so is a NaN, which
// compares false.
bool kept(double v) { return std::fabs(v) > kCoefCutoff; }

// Sorts entries by column (stable, so equal columns keep their order), sums
// each column's entries and keeps the sums above the cut-off. Rows written
// by the append functions are usually sorted already; then this is one scan.
void normalize_entries(SparseEntries& entries) {
  bool sorted = true;
  for (std::size_t k = 1; k < entries.size() && sorted; ++k) sorted = entries[k - 1].first < entries[k].first;
  if (!sorted)
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Compacts in place: `out` never passes `k`, so no unread entry is overwritten. The cut-off
  // applies to the sum and not to its parts: (2, 1.0), (0, 3.0), (2, -1.0) sorts to columns 0, 2,
  // 2 and leaves only (0, 3.0).
  std::size_t out = 0;
  for (std::size_t k = 0; k < entries.size();) {
    std::int64_t col = entries[k].first;
    double sum = entries[k].second;
    std::size_t j = k + 1;
    for (; j < entries.size() && entries[j].first == col; ++j) sum += entries[j].second;
    if (kept(sum)) entries[out++] = {col, sum};
    k = j;
  }
  entries.resize(out);
}

// Expects entries already normalized. The right-hand side is pushed even when there are no
// entries, so an empty row still counts and next_row stays in step with rhs.size().
void store_row(RowBlock& block, const SparseEntries& entries, double rhs) {
  const std::int64_t r = block.next_row;
  for (const auto& [col, v] : entries) {
    block.rows.push_back(r);
    block.cols.push_back(col);
    block.data.push_back(v);
  }
  block.rhs.push_back(rhs);
  block.next_row = r + 1;
}

void int_list_into(std::string& out, const std::vector<std::int64_t>& v) {
  out += '[';
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(v[k]);
  }
  out += ']';
}

void float_list_into(std::string& out, const std::vector<double>& v) {
  out += '[';
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ", ";
    if (std::isfinite(v[k])) float_repr_into(out, v[k]);
    else out += float_literal(v[k]);
  }
  out += ']';
}

// The block's rows with every triplet placed: duplicates summed, columns
// ascending, cut-off applied. Linear in the number of triplets for rows that
// arrive sorted, which is every row the append functions write.
std::vector<SparseRow> finalize_block(const RowBlock& block, std::size_t ncols) {
  // The right-hand sides set the number of rows, so a row without triplets comes out empty instead
  // of vanishing.
  const std::size_t m = block.rhs.size();
  const std::size_t count = std::min({block.rows.size(), block.cols.size(), block.data.size()});
  // Every index is checked before the first one is used, because the loops below subscript with
  // them unchecked.
  for (std::size_t k = 0; k < count; ++k) {
    if (block.rows[k] < 0 || static_cast<std::size_t>(block.rows[k]) >= m)
      throw IndexError("list index out of range: row " + std::to_string(block.rows[k]) + " of a block with " +
                       std::to_string(m) + " rows");
    if (block.cols[k] < 0 || static_cast<std::size_t>(block.cols[k]) >= ncols)
      throw IndexError("list index out of range: column " + std::to_string(block.cols[k]) + " of " +
                       std::to_string(ncols) + " columns");
  }
  std::vector<SparseRow> out(m);
  for (std::size_t k = 0; k < count; ++k) {
    SparseRow& row = out[static_cast<std::size_t>(block.rows[k])];
    row.cols.push_back(block.cols[k]);
    row.vals.push_back(block.data[k]);
  }
  SparseEntries scratch;
  for (SparseRow& row : out) {
    // Strictly ascending columns rule out duplicates as well, so a row that passes needs no
    // summing and is left as it is.
    bool clean = true;
    for (std::size_t k = 0; k < row.cols.size() && clean; ++k)
      clean = kept(row.vals[k]) && (k == 0 || row.cols[k - 1] < row.cols[k]);
    if (clean) continue;
    scratch.clear();
    for (std::size_t k = 0; k < row.cols.size(); ++k) scratch.emplace_back(row.cols[k], row.vals[k]);
    normalize_entries(scratch);
    row.cols.clear();
    row.vals.clear();
    for (const auto& [col, v] : scratch) {
      row.cols.push_back(col);
      row.vals.push_back(v);
    }
  }
  return out;
}

// An empty row leaves no trace in the triplet lists: rows with columns {0, 2}, {} and {1} give row
// numbers [0, 0, 2] and columns [0, 2, 1]. It shows only in the right-hand side list and in the
// matrix shape written by the caller.
void write_block_lines(SparseState& gen, const std::vector<SparseRow>& rows, const std::vector<double>& rhs,
                       const char* tag) {
  std::size_t nnz = 0;
  for (const SparseRow& row : rows) nnz += row.cols.size();
  std::vector<std::int64_t> row_numbers, col_numbers;
  std::vector<double> data;
  row_numbers.reserve(nnz);
  col_numbers.reserve(nnz);
  data.reserve(nnz);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    row_numbers.insert(row_numbers.end(), rows[r].cols.size(), static_cast<std::int64_t>(r));
    col_numbers.insert(col_numbers.end(), rows[r].cols.begin(), rows[r].cols.end());
    data.insert(data.end(), rows[r].vals.begin(), rows[r].vals.end());
  }
  std::string line;
  line.reserve(nnz * 8 + 32);
  line = std::string("A_") + tag + "_rows = ";
  int_list_into(line, row_numbers);
  gen.add_code_line(line);
  line = std::string("A_") + tag + "_cols = ";
  int_list_into(line, col_numbers);
  gen.add_code_line(line);
  line = std::string("A_") + tag + "_data = ";
  float_list_into(line, data);
  gen.add_code_line(line);
  line = std::string("b_") + tag + " = ";
  float_list_into(line, rhs);
  gen.add_code_line(line);
}

}  // namespace

RowBlock& ConstraintBuildState::block(std::string_view sense) {
  if (sense == "eq") return eq;
  if (sense == "ub") return ub;
  throw ValueError("Unsupported sparse row sense: " + std::string(sense));
}

// Takes the entries by value because they are sorted and merged in place. The sense and all
// columns are checked before anything is stored, so a rejected row leaves the block unchanged.
void append_sparse_entries(ConstraintBuildState& state, SparseEntries entries, double rhs, std::string_view sense,
                           std::int64_t ncols) {
  RowBlock& block = state.block(sense);
  for (const auto& [col, v] : entries)
    if (col < 0 || col >= ncols)
      throw IndexError("list index out of range: column " + std::to_string(col) + " of " + std::to_string(ncols) +
                       " columns");
  normalize_entries(entries);
  store_row(block, entries, rhs);
}

// The scan yields ascending, distinct columns, so no normalizing is needed. The row's length is
// not compared with the column count here; a column out of range is reported by finalize_block.
void append_sparse_row(ConstraintBuildState& state, const std::vector<double>& row, double rhs,
                       std::string_view sense) {
  RowBlock& block = state.block(sense);
  SparseEntries entries;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (kept(row[i])) entries.emplace_back(static_cast<std::int64_t>(i), row[i]);
  store_row(block, entries, rhs);
}

void append_sparse_coef_row(const SparseState& gen, ConstraintBuildState& state, const Coeffs& coef_by_var,
                            double rhs, std::string_view sense) {
  SparseEntries entries;
  entries.reserve(coef_by_var.size());
  // Entries come in the map's order, not in column order; append_sparse_entries sorts them. An
  // unknown name throws before the state is touched.
  for (const auto& [name, v] : coef_by_var.items()) {
    const std::int64_t* idx = gen.var_indices.find(name);
    if (!idx)
      throw SemanticError("Constraint term names '" + name +
                          "', which is not a decision variable column; the term cannot be written into the row. "
                          "Check the variable's name and indices.");
    entries.emplace_back(*idx, v);
  }
  append_sparse_entries(state, std::move(entries), rhs, sense, static_cast<std::int64_t>(gen.var_names.size()));
}

// Solver rows cannot be strict, so the bound moves inward by kBoolEps: "> 5" becomes ">= 5 +
// kBoolEps". Other operators pass through unchanged.
std::pair<std::string, double> strict_adjusted_rhs(std::string_view op, double rhs_value) {
  if (op == ">") return {">=", rhs_value + kBoolEps};
  if (op == "<") return {"<=", rhs_value - kBoolEps};
  return {std::string(op), rhs_value};
}

void finalize_constraint_state(SparseState& gen, ConstraintBuildState& state) {
  const std::size_t n = gen.var_names.size();
  // Both blocks are built before the generator is changed, so an index error in either leaves it
  // as it was. Afterwards the state is spent: its right-hand sides are moved out while its
  // triplets and next_row remain.
  std::vector<SparseRow> eq = finalize_block(state.eq, n);
  std::vector<SparseRow> ub = finalize_block(state.ub, n);
  gen.eq_rows = std::move(eq);
  gen.b_eq = std::move(state.eq.rhs);
  gen.ub_rows = std::move(ub);
  gen.b_ub = std::move(state.ub.rhs);
  // Dense matrices are made from the sparse rows only when asked for.
  gen.A_eq.clear();
  gen.A_ub.clear();

  if (!gen.script_text) return;
  gen.add_code_line("from scipy.sparse import csr_matrix");
  write_block_lines(gen, gen.eq_rows, gen.b_eq, "eq");
  write_block_lines(gen, gen.ub_rows, gen.b_ub, "ub");
  const std::string cols = std::to_string(n);
  // Python tests the condition first, so a block without rows yields None and no matrix with zero
  // rows is constructed. The lists named here must already have been written above.
  gen.add_code_line("A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(" + std::to_string(gen.b_eq.size()) +
                    ", " + cols + ")) if len(b_eq) > 0 else None");
  gen.add_code_line("A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(" + std::to_string(gen.b_ub.size()) +
                    ", " + cols + ")) if len(b_ub) > 0 else None");
}

}  // namespace zarvo::sparse
