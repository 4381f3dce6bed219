// The shared state of one sparse generator: plain records that the build
// phases fill and the script writer and the problem snapshot only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::sparse {

// Column registry: names in column order, name -> index, bounds, integrality
// and objective weights. `integrality` exists once the variable phase made it.
struct ColumnRegistry {
  std::vector<std::string> var_names;
  // var_indices in registration order (mirrors Python's ordered mapping).
  std::vector<std::string> index_order;
  std::unordered_map<std::string, std::int64_t> var_indices;
  std::vector<BoundPair> bounds;
  std::optional<std::vector<std::int64_t>> integrality;
  std::vector<double> c;

  // Enters a new column. Two columns of one name would make the solution
  // record lose one of them, so a repeated name is a SemanticError.
  std::int64_t add_column(const std::string& name, BoundPair bound, std::int64_t integer);
  const std::int64_t* index_of(const std::string& name) const;
};

// One sparse row: column indices and coefficients, in insertion order.
struct SparseRow {
  std::vector<std::int64_t> cols;
  std::vector<double> vals;
};

// A block of rows with right-hand sides (equality or less-or-equal).
struct RowBlock {
  std::vector<SparseRow> rows;
  std::vector<double> rhs;
  // Dense form with `width` entries per row, built only on request.
  Value dense(std::size_t width) const;
};

// The code-line buffer, with the positions of the four metadata lines that
// the phases wrote, so that the final refresh rewrites exactly those lines.
enum class MetaLine { VarNames = 0, Bounds = 1, Integrality = 2, Objective = 3 };

struct CodeBuffer {
  std::vector<std::string> lines;
  int indent_level = 0;
  std::vector<std::pair<std::size_t, MetaLine>> meta_lines;

  std::string indent() const { return std::string(static_cast<std::size_t>(indent_level) * 4, ' '); }
  void add(const std::string& line) { lines.push_back(indent() + line); }
  void add_meta(MetaLine kind, const std::string& line) {
    meta_lines.emplace_back(lines.size(), kind);
    add(line);
  }
  std::string joined() const;
};

struct GeneratorState {
  Value ast;        // the caller's model AST (shared, never copied)
  Value data_dict;  // the generator's own shallow copy
  CodeBuffer code;
  ColumnRegistry columns;
  RowBlock eq;
  RowBlock ub;
  std::string results_varname = "results";
  Value comparison_truth_cache = Value::dict();
  Value bool_subtree_cache = Value::dict();
  double obj_const_offset = 0.0;
  // Created by data ingestion at the first tuple type (absent until then).
  std::optional<Value> tuple_types;
};

}  // namespace zarvo::sparse
