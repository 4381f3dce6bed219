#include "sparse/rows/rows.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/rows/parallel_loops.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::sparse {

namespace {

bool kept(double v) { return std::fabs(v) > kCoefCutoff; }

// Triplets a thread takes at least when a long block is looked at in parts.
constexpr std::size_t kRowsPerThread = std::size_t{1} << 18;

// Sorts entries by column (stable, so equal columns keep their order), sums
// each column's entries and keeps the sums above the cut-off. Rows written
// by the append functions are usually sorted already; then this is one scan.
void normalize_entries(SparseEntries& entries) {
  bool sorted = true;
  for (std::size_t k = 1; k < entries.size() && sorted; ++k) sorted = entries[k - 1].first < entries[k].first;
  if (!sorted)
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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

// Infinity may stand as a bound or a right side, never as a coefficient; a
// nan coefficient (inf - inf, nan in the data) has no reading at all.
void check_coefficients(const SparseEntries& entries) {
  for (const auto& [col, v] : entries)
    if (!std::isfinite(v))
      throw SemanticError("A constraint multiplies a decision variable by " + std::string(std::isnan(v) ? "nan" : v > 0 ? "infinity" : "-infinity") +
                          ": infinity may stand as a bound or as a right side, never as a coefficient.");
}

// What a row with an infinite right side means, as a row the solver takes:
// `row <= inf` always holds (0 <= 0); `row <= -inf` and `row == +-inf` never
// do (0 <= -1, 0 == 1).
bool infinite_side(const SparseEntries& entries, double& rhs, bool equality) {
  check_coefficients(entries);
  if (std::isnan(rhs))
    throw SemanticError("A constraint's right side is not a number (infinity minus infinity, or nan in the data).");
  if (std::isfinite(rhs)) return false;
  rhs = !equality && rhs > 0 ? 0.0 : equality ? 1.0 : -1.0;
  return true;
}

void store_row(RowBlock& block, const SparseEntries& entries, double rhs, bool equality) {
  const std::int64_t r = block.next_row;
  if (infinite_side(entries, rhs, equality)) {
    block.rhs.push_back(rhs);
    block.next_row = r + 1;
    return;
  }
  for (const auto& [col, v] : entries) {
    block.rows.push_back(r);
    block.cols.push_back(col);
    block.data.push_back(v);
  }
  block.rhs.push_back(rhs);
  block.next_row = r + 1;
}

// Every triplet inside its block and the column range (an IndexError
// otherwise); whether the triplets come in row order. Long blocks are looked
// at in parts on several threads; a part that finds a fault leaves the
// error to the scan in order, which raises the first one.
bool check_block(const RowBlock& block, std::size_t ncols) {
  const std::size_t m = block.rhs.size();
  const std::size_t count = std::min({block.rows.size(), block.cols.size(), block.data.size()});
  std::atomic<bool> fault{false}, unordered{false};
  for_parts(count, kRowsPerThread, [&](std::size_t begin, std::size_t end) {
    bool ordered = true;
    for (std::size_t k = begin; k < end; ++k) {
      if (block.rows[k] < 0 || static_cast<std::size_t>(block.rows[k]) >= m || block.cols[k] < 0 ||
          static_cast<std::size_t>(block.cols[k]) >= ncols) {
        fault.store(true, std::memory_order_relaxed);
        return;
      }
      ordered = ordered && (k == 0 || block.rows[k] >= block.rows[k - 1]);
    }
    if (!ordered) unordered.store(true, std::memory_order_relaxed);
  });
  if (!fault.load()) return !unordered.load();
  for (std::size_t k = 0; k < count; ++k) {
    if (block.rows[k] < 0 || static_cast<std::size_t>(block.rows[k]) >= m)
      throw IndexError("list index out of range: row " + std::to_string(block.rows[k]) + " of a block with " +
                       std::to_string(m) + " rows");
    if (block.cols[k] < 0 || static_cast<std::size_t>(block.cols[k]) >= ncols)
      throw IndexError("list index out of range: column " + std::to_string(block.cols[k]) + " of " +
                       std::to_string(ncols) + " columns");
  }
  return false;  // not reached: a part found a fault
}

// Whether every row of an ordered block is clean already: columns strictly
// ascending within the row, every value above the cut-off. Looked at in parts
// on several threads.
bool rows_clean(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols,
                const std::vector<double>& vals, std::size_t count) {
  std::atomic<bool> dirty{false};
  for_parts(count, kRowsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      if (!kept(vals[k]) || (k > 0 && rows[k] == rows[k - 1] && cols[k - 1] >= cols[k])) {
        dirty.store(true, std::memory_order_relaxed);
        return;
      }
  });
  return !dirty.load();
}

// The block's checked triplets as rows: duplicates summed, columns
// ascending, cut-off applied. Linear in the number of triplets; the block's
// column and value lists are taken over, and rows that arrive in order and
// clean (every row the append functions write) stay as they are.
RowStore finalize_block(RowBlock& block, bool ordered) {
  const std::size_t m = block.rhs.size();
  const std::size_t count = std::min({block.rows.size(), block.cols.size(), block.data.size()});
  // Row starts, then the triplets in row order (stable within a row).
  std::vector<std::int64_t> indptr = zeroed<std::int64_t>(m + 1);
  if (ordered) {
    // Rows in order: a row starts where the triplets of the rows before it
    // end, found in parts on several threads.
    for_parts(count, kRowsPerThread, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::int64_t before = k == 0 ? -1 : block.rows[k - 1];
        for (std::int64_t r = before + 1; r <= block.rows[k]; ++r)
          indptr[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(k);
      }
    });
    for (std::size_t r = count == 0 ? 0 : static_cast<std::size_t>(block.rows[count - 1]) + 1; r <= m; ++r)
      indptr[r] = static_cast<std::int64_t>(count);
  } else {
    for (std::size_t k = 0; k < count; ++k) ++indptr[static_cast<std::size_t>(block.rows[k]) + 1];
    for (std::size_t r = 0; r < m; ++r) indptr[r + 1] += indptr[r];
  }
  std::vector<std::int64_t> cols;
  std::vector<double> vals;
  if (ordered) {
    const bool clean = rows_clean(block.rows, block.cols, block.data, count);
    block.cols.resize(count);
    block.data.resize(count);
    cols = std::move(block.cols);
    vals = std::move(block.data);
    if (clean) return RowStore(std::move(indptr), std::move(cols), std::move(vals));
  } else {
    cols.resize(count);
    vals.resize(count);
    std::vector<std::int64_t> next(indptr.begin(), indptr.end() - 1);
    for (std::size_t k = 0; k < count; ++k) {
      auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(block.rows[k])]++);
      cols[at] = block.cols[k];
      vals[at] = block.data[k];
    }
  }
  // Rows that are not clean are normalised; every row moves down to the
  // end of the rows before it.
  SparseEntries scratch;
  std::size_t out = 0;
  for (std::size_t r = 0; r < m; ++r) {
    const auto begin = static_cast<std::size_t>(indptr[r]);
    const auto end = static_cast<std::size_t>(indptr[r + 1]);
    bool clean = true;
    for (std::size_t k = begin; k < end && clean; ++k) clean = kept(vals[k]) && (k == begin || cols[k - 1] < cols[k]);
    indptr[r] = static_cast<std::int64_t>(out);
    if (clean) {
      for (std::size_t k = begin; k < end; ++k, ++out) {
        cols[out] = cols[k];
        vals[out] = vals[k];
      }
      continue;
    }
    scratch.clear();
    for (std::size_t k = begin; k < end; ++k) scratch.emplace_back(cols[k], vals[k]);
    normalize_entries(scratch);
    for (const auto& [col, v] : scratch) {
      cols[out] = col;
      vals[out] = v;
      ++out;
    }
  }
  indptr[m] = static_cast<std::int64_t>(out);
  cols.resize(out);
  vals.resize(out);
  return RowStore(std::move(indptr), std::move(cols), std::move(vals));
}

void write_block_lines(SparseState& gen, const RowStore& rows, const std::vector<double>& rhs, const char* tag) {
  std::vector<std::int64_t> row_numbers;
  row_numbers.reserve(rows.indices().size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    row_numbers.insert(row_numbers.end(), rows.row_size(r), static_cast<std::int64_t>(r));
  std::string line;
  line.reserve(rows.indices().size() * 8 + 32);
  line = std::string("A_") + tag + "_rows = ";
  int_list_literal_into(line, row_numbers.data(), row_numbers.size());
  gen.add_code_line(line);
  line = std::string("A_") + tag + "_cols = ";
  int_list_literal_into(line, rows.indices().data(), rows.indices().size());
  gen.add_code_line(line);
  line = std::string("A_") + tag + "_data = ";
  float_list_literal_into(line, rows.data().data(), rows.data().size());
  gen.add_code_line(line);
  line = std::string("b_") + tag + " = ";
  float_list_literal_into(line, rhs.data(), rhs.size());
  gen.add_code_line(line);
}

}  // namespace

RowBlock& ConstraintBuildState::block(std::string_view sense) {
  if (sense == "eq") return eq;
  if (sense == "ub") return ub;
  throw ValueError("Unsupported sparse row sense: " + std::string(sense));
}

void append_block(RowBlock& into, RowBlock& from) {
  const std::int64_t offset = into.next_row;
  into.make_room(from.rhs.size(), from.data.size());
  const std::size_t first = into.rows.size();
  into.rows.insert(into.rows.end(), from.rows.begin(), from.rows.end());
  if (offset != 0)
    for (std::size_t k = first; k < into.rows.size(); ++k) into.rows[k] += offset;
  into.cols.insert(into.cols.end(), from.cols.begin(), from.cols.end());
  into.data.insert(into.data.end(), from.data.begin(), from.data.end());
  into.rhs.insert(into.rhs.end(), from.rhs.begin(), from.rhs.end());
  into.next_row += from.next_row;
  from = RowBlock();
}

void truncate_block(RowBlock& block, std::size_t rows, std::size_t triplets) {
  block.rows.resize(triplets);
  block.cols.resize(triplets);
  block.data.resize(triplets);
  block.rhs.resize(rows);
  block.next_row = static_cast<std::int64_t>(rows);
}

void append_sparse_entries(ConstraintBuildState& state, SparseEntries& entries, double rhs, std::string_view sense,
                           std::int64_t ncols) {
  RowBlock& block = state.block(sense);
  check_coefficients(entries);  // before the sums, which would drop a nan
  for (const auto& [col, v] : entries)
    if (col < 0 || col >= ncols)
      throw IndexError("list index out of range: column " + std::to_string(col) + " of " + std::to_string(ncols) +
                       " columns");
  normalize_entries(entries);
  store_row(block, entries, rhs, &block == &state.eq);
}

void append_sparse_row(ConstraintBuildState& state, const std::vector<double>& row, double rhs,
                       std::string_view sense) {
  RowBlock& block = state.block(sense);
  SparseEntries entries;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (kept(row[i]) || std::isnan(row[i])) entries.emplace_back(static_cast<std::int64_t>(i), row[i]);
  store_row(block, entries, rhs, &block == &state.eq);
}

void append_sparse_coef_row(const SparseState& gen, ConstraintBuildState& state, const Coeffs& coef_by_var,
                            double rhs, std::string_view sense) {
  SparseEntries entries;
  entries.reserve(coef_by_var.size());
  for (const auto& [name, v] : coef_by_var.items()) {
    const std::int64_t* idx = gen.var_indices.find(name);
    if (!idx)
      throw SemanticError("Constraint term names '" + name +
                          "', which is not a decision variable column; the term cannot be written into the row. "
                          "Check the variable's name and indices.");
    entries.emplace_back(*idx, v);
  }
  append_sparse_entries(state, entries, rhs, sense, static_cast<std::int64_t>(gen.var_names.size()));
}

std::vector<double> make_constraint_row(const SparseState& gen, const Coeffs& coef_dict) {
  std::vector<double> row(gen.var_names.size(), 0.0);
  for (const auto& [name, v] : coef_dict.items())
    if (const std::int64_t* idx = gen.var_indices.find(name)) row[static_cast<std::size_t>(*idx)] += v;
  return row;
}

std::optional<double> whole_scale(const SparseState& gen, const Coeffs& coeffs) {
  return rules::whole_scale(coeffs.items(), [&](const std::string& name) {
    const std::int64_t* idx = gen.var_indices.find(name);
    return idx && gen.integrality && static_cast<std::size_t>(*idx) < gen.integrality->size() &&
           (*gen.integrality)[static_cast<std::size_t>(*idx)] == 1;
  });
}

std::pair<std::string, double> strict_adjusted_rhs(std::string_view op, double rhs_value, bool whole) {
  if (op == ">") return {">=", rules::strict_bound(op, rhs_value, whole)};
  if (op == "<") return {"<=", rules::strict_bound(op, rhs_value, whole)};
  return {std::string(op), rhs_value};
}

void finalize_constraint_state(SparseState& gen, ConstraintBuildState& state) {
  const std::size_t n = gen.var_names.size();
  const bool eq_ordered = check_block(state.eq, n);
  const bool ub_ordered = check_block(state.ub, n);
  RowStore eq = finalize_block(state.eq, eq_ordered);
  RowStore ub = finalize_block(state.ub, ub_ordered);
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
  gen.add_code_line("A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(" + std::to_string(gen.b_eq.size()) +
                    ", " + cols + ")) if len(b_eq) > 0 else None");
  gen.add_code_line("A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(" + std::to_string(gen.b_ub.size()) +
                    ", " + cols + ")) if len(b_ub) > 0 else None");
}

}  // namespace zarvo::sparse
