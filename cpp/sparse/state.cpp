#include "sparse/state.hpp"

#include "core/errors.hpp"

namespace zarvo::sparse {

std::int64_t ColumnRegistry::add_column(const std::string& name, BoundPair bound, std::int64_t integer) {
  if (var_indices.count(name))
    throw SemanticError("Duplicate decision variable column '" + name +
                        "': a repeated declaration or a repeated set member would create two columns "
                        "of one name. Declare each variable once and keep set members distinct.");
  auto idx = static_cast<std::int64_t>(var_names.size());
  var_names.push_back(name);
  index_order.push_back(name);
  var_indices.emplace(name, idx);
  bounds.push_back(std::move(bound));
  if (!integrality) integrality.emplace();
  integrality->push_back(integer);
  return idx;
}

const std::int64_t* ColumnRegistry::index_of(const std::string& name) const {
  auto it = var_indices.find(name);
  return it == var_indices.end() ? nullptr : &it->second;
}

Value RowBlock::dense(std::size_t width) const {
  Value out = Value::list();
  auto& rows_out = out.as_list().items;
  rows_out.reserve(rows.size());
  for (const SparseRow& row : rows) {
    std::vector<Value> cells(width, Value::real(0.0));
    for (std::size_t k = 0; k < row.cols.size(); ++k) {
      auto col = static_cast<std::size_t>(row.cols[k]);
      if (col < width) cells[col] = Value::real(row.vals[k]);
    }
    rows_out.push_back(Value::list(std::move(cells)));
  }
  return out;
}

std::string CodeBuffer::joined() const {
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += lines[k];
  }
  return out;
}

}  // namespace zarvo::sparse
