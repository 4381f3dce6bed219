// GurobiCodeGenerator: the Gurobi back end's generator. It owns the state of
// one generation (the model AST, a private copy of the data, the code-line
// buffer and the mappings the sections create as they need them) and writes
// the frame of the gurobipy script: imports, `_safe_get`, model creation,
// solve block and results record. The sections between them are components
// over this object, a file pair each: the data section, the declarations,
// the expression translation, the constant-bound scan and the constraints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/logging.hpp"
#include "core/script_names.hpp"
#include "core/value.hpp"
#include "gurobi/bounds.hpp"
#include "gurobi/constraints.hpp"
#include "gurobi/data_section.hpp"
#include "gurobi/declarations.hpp"
#include "gurobi/expressions.hpp"
#include "gurobi/reification.hpp"
#include "gurobi/side_ranges.hpp"

namespace zarvo::sparse {
class SciPyCSCCodeGenerator;
}

namespace zarvo::gurobi {

// The tolerances the emitted script writes: the shift of a strict comparison
// on a continuous side and the band of an equality.
inline constexpr double EPS = 1e-05;
inline constexpr double EQ_TOL = 1e-06;

class GurobiCodeGenerator {
 public:
  // `ast` must be a mapping; `data_dict` a mapping or None. The generator
  // works on a shallow copy of the data, completed with the values of the
  // single inline parameters ("parameter_inline") that the data lacks. `log`
  // may be null.
  GurobiCodeGenerator(Value ast, const Value& data_dict, LogSink* log = nullptr);
  virtual ~GurobiCodeGenerator() = default;
  GurobiCodeGenerator(const GurobiCodeGenerator&) = delete;
  GurobiCodeGenerator& operator=(const GurobiCodeGenerator&) = delete;

  // The whole gurobipy script. A second call appends a second script.
  std::string generate_code();

  // Every section writes its lines through this entry point; a derived class
  // may replace add_code_line_impl.
  void add_code_line(std::string_view line) {
    ++lines_written_;
    add_code_line_impl(line);
  }
  virtual void add_code_line_impl(std::string_view line);
  // The number of lines written through add_code_line so far (the helpers
  // inserted into the script's head are not counted).
  std::size_t lines_written() const { return lines_written_; }

  // The first declaration named `name` (of one of `types` when given), or
  // None. Scans the declarations anew on every call.
  Value find_declaration_by_name(const Value& name, const std::vector<std::string_view>* types = nullptr) const;
  Value find_declaration_by_name(std::string_view name, std::initializer_list<std::string_view> types) const;

  // The objective line and an empty line.
  void generate_objective(const Value& objective);

  // The script variable of a model or data name: the name itself, or a
  // guarded name when it would meet a name of the script or Python itself.
  const std::string& script_name(const std::string& model_name) { return names_.script_name(model_name); }
  // The script variable of a set's position mapping (its "_index" companion).
  std::string index_script_name(const std::string& model_name) { return names_.index_name(model_name); }

  // Components.
  DataSection& data_section() { return data_; }
  Declarations& declarations() { return decls_; }
  Expressions& expressions() { return exprs_; }
  BoundScan& bound_scan() { return bounds_; }
  Constraints& constraints() { return constraints_; }
  Reification& reification() { return reify_; }
  SideRanges& side_ranges() { return ranges_; }

  // Inserts `_zv_range_end`, which takes a range end the script works out
  // to its int or refuses it (core/data_functions), into the script's head, once.
  void use_range_end_helper();
  // Inserts `_zv_chain`, which adds a long chain a + b - c ... term by term,
  // into the script's head, once.
  void use_chain_helper();
  // Inserts `_zv_at`, which refuses a negative position into list data (Python
  // would read it from the end of the list), into the script's head, once.
  void use_position_helper();
  // Inserts `_zv_tuple_of`, which reads a tuple array's record (field name ->
  // value) as the tuple of its fields, into the script's head, once.
  void use_tuple_helper();
  // Called wherever a line declares an integer or binary column (a declared
  // variable, a binary of a logical row): the solver settings the script
  // ends with rest on which parts of the script add such columns.
  void note_integer_column() { ++integer_columns_noted_; }
  // Inserts lines into the script's head (before the data), moving the line marks after them.
  void insert_at_head(const std::vector<std::string>& lines);
  // Marks that the lines written from now on come from the model line `line`
  // (a declaration, the objective or a constraint); a line that is not true as
  // a value marks them as coming from no known line (None). The script's host reads the marks to name the model
  // line of an error that the script raises while it runs.
  void mark_model_line(const Value& line);
  // (first script line counted from 1, model line) per mark, in script order,
  // as of the last generate_code().
  const std::vector<std::pair<std::int64_t, Value>>& model_line_marks() const { return model_line_marks_; }

  // Logging through the module logger "zarvo.gurobi_backend".
  bool log_enabled(int level) const { return log_->enabled(level); }
  void log(int level, const std::string& message) { log_->log(level, message); }
  template <class MakeText>
  void log_debug(MakeText&& make_text) {
    if (debug_) log_->log(kDebug, make_text());
  }
  template <class MakeText>
  void log_info(MakeText&& make_text) {
    if (info_) log_->log(kInfo, make_text());
  }

  // ---- State (see the list of fields in the class comment above) ----
  Value ast;                                  // the caller's model AST
  Value data_dict;                            // private data copy (a mapping)
  std::vector<std::string> gurobi_code_lines; // emitted lines, indentation included
  int indent_level = 0;
  Value gurobi_var_map = Value::dict();       // decision variable -> script variable
  Value active_label_name_expr;               // None or the script text naming a constraint
  std::optional<Value> tuple_types;           // tuple type name -> its "fields" list
  std::optional<std::unordered_set<std::string>> dict_params;       // parameters written as keyed mappings
  std::optional<std::unordered_set<std::string>> emitted_tuple_sets; // sets whose member lists are written
  std::optional<Value> collected_lbs;         // variable -> constant lower bound
  std::optional<Value> collected_ubs;         // variable -> constant upper bound
  std::optional<Value> active_iterator_ranges; // loop variable -> range text, open scopes
  std::optional<int> materialized_loop_depth;  // real loops open in the script
  // Loop variables bound by real `for` statements at the current point, and
  // one id per open group of such loops (a record made inside them is valid
  // only while they are open).
  std::vector<std::string> real_loop_vars;
  std::vector<int> loop_context;
  int loop_context_counter = 0;
  // The filter text of an open sum, under the loop variable that completes it.
  std::vector<std::pair<std::string, std::string>> scope_filters;
  // The number of members of a range text whose members the model and its
  // data fix (Expressions::iteration_range records it): a loop header takes
  // one itertools.product over several ranges only where this says they are
  // few, since the product holds every member of every range before its
  // first pass.
  std::unordered_map<std::string, std::uint64_t> range_text_members;
  bool writing_objective = false;  // while the objective's expression is translated
  int comparison_expr_counter = 0;
  int sum_cmp_counter = 0;
  int bool_aux_counter = 0;
  int gap_table_counter = 0;  // tables of the gaps fitted to single passes of a loop
  // The model and its data as given, and the sparse back end's evaluator
  // over them, made when a sum of data alone is first worked out to its
  // number (data::data_sum_value).
  Value given_ast, given_data;
  std::shared_ptr<sparse::SciPyCSCCodeGenerator> data_evaluator;
  bool data_evaluator_failed = false;
  // The terms of the sums that the term counter has walked member by member,
  // by node (held, so that no other node takes its place): a sum is walked
  // once for every count that reads it.
  std::unordered_map<const void*, std::pair<Value, std::uint64_t>> counted_sum_terms;

 private:
  LogSink* log_;
  NullLogSink null_log_;
  bool debug_ = false;
  bool info_ = false;
  std::size_t helpers_at_ = 0;
  std::size_t lines_written_ = 0;
  bool range_end_helper_used_ = false;
  bool chain_helper_used_ = false;
  bool position_helper_used_ = false;
  bool tuple_helper_used_ = false;
  std::size_t integer_columns_noted_ = 0;
  std::vector<std::pair<std::size_t, Value>> marks_;  // (entry of gurobi_code_lines, model line)
  std::vector<std::pair<std::int64_t, Value>> model_line_marks_;
  ScriptNameGuard names_{ScriptDialect::Gurobi};
  DataSection data_{*this};
  Declarations decls_{*this};
  Expressions exprs_{*this};
  BoundScan bounds_{*this};
  Constraints constraints_{*this};
  Reification reify_{*this};
  SideRanges ranges_{*this};
};

// KeyError unless `node` is a mapping holding `key` (Python's node[key]).
const Value& at(const Value& node, Key key);
// The printed form of a model name as a script text (its `str()`).
std::string name_text(const Value& name);

}  // namespace zarvo::gurobi
