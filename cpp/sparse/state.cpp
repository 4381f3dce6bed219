/*
 * Expands sparse rows to full-width float lists, joins the buffered script lines, and registers
 * columns so that index, names, bounds and integrality flags agree by position.
 */
#include "sparse/state.hpp"

#include "core/errors.hpp"

namespace zarvo::sparse {

Value dense_rows(const RowStore& rows, std::size_t width) {
  Value out = Value::list();
  auto& rows_out = out.as_list().items;
  rows_out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<Value> cells(width, Value::real(0.0));
    const std::int64_t* cols = rows.row_cols(r);
    const double* vals = rows.row_vals(r);
    for (std::size_t k = 0; k < rows.row_size(r); ++k) {
      auto col = static_cast<std::size_t>(cols[k]);
      // A column at or past `width` is dropped, and one repeated within a row keeps its last
      // value, not the sum.
      if (col < width) cells[col] = Value::real(vals[k]);
    }
    rows_out.push_back(Value::list(std::move(cells)));
  }
  return out;
}

std::string SparseState::joined_code() const {
  std::size_t total = 0;
  // Lines of 2 and 1 characters reserve 5 and fill 4, as the last takes no newline.
  for (const auto& l : scipy_code_lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t k = 0; k < scipy_code_lines.size(); ++k) {
    if (k) out += '\n';
    out += scipy_code_lines[k];
  }
  return out;
}

// Leaves the costs `c` as they are; ensure_aux_binary extends them after the call.
std::int64_t SparseState::add_column(const std::string& name, ColumnBounds bound, int integer) {
  auto idx = static_cast<std::int64_t>(var_names.size());
  // One search of the index: the name enters it unless it is there already.
  if (!var_indices.add_new(name, idx))
    throw SemanticError("Duplicate decision variable column '" + name +
                        "': a repeated declaration or a repeated set member would create two columns "
                        "of one name. Declare each variable once and keep set members distinct.");
  var_names.push_back(name);
  bounds.push_back(std::move(bound));
  if (!integrality) integrality.emplace();
  integrality->push_back(integer);
  return idx;
}

}  // namespace zarvo::sparse
