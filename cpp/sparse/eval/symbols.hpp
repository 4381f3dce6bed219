// Symbol resolution of the sparse generator: what a model name stands for.
// The lookup chain answers every name, with or without index values, from
// the environment of loop variables, the columns, the data dictionary and the
// inline declarations, in that order; index texts are read without being
// executed; declarations, column spellings and set members are found through
// indexes built once. The component also owns the generator's one
// ExpressionEvaluator and is the evaluation gateway through which every other
// part evaluates an expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/value.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/vars/variables.hpp"

namespace zarvo::sparse {

class ExpressionEvaluator;
struct FilterPlan;

// What a name lookup answers: a column (is_variable, column name) or a value.
struct LookupResult {
  bool is_variable = false;
  Value value_or_varname;
  bool is_symbolic = false;
};

// What symbol resolution and the evaluator read from their generator. The
// sparse generator implements it over its own state; tests implement it over
// plain records. Later build phases extend it where the evaluator needs them.
class SymbolHost {
 public:
  virtual ~SymbolHost() = default;
  virtual const Value& model_ast() const = 0;
  // The generator's own data dictionary (a mapping); the parameter
  // resolution stores rewritten flat forms back into it.
  virtual Value& model_data() = 0;
  // The column registry: index of a column name (nullptr when absent), and
  // the names in registration order.
  virtual const std::int64_t* column_index(std::string_view name) const = 0;
  virtual std::size_t column_count() const = 0;
  virtual const std::string& column_name(std::size_t position) const = 0;
  // The column of the array `name` at the whole-number indices `at` by the
  // array's position grid (see SparseState::column_grids), when the array
  // has one and the indices lie inside it, provided the column there is
  // spelled `spelled`; nullopt otherwise (the caller looks the name up).
  // Whether a column name may hold '[' (true unless the host knows none does).
  virtual bool may_have_bracketed_column() const { return true; }
  virtual std::optional<std::int64_t> grid_column(std::string_view name, const std::vector<std::int64_t>& at,
                                                  std::string_view spelled) const {
    (void)name, (void)at, (void)spelled;
    return std::nullopt;
  }
  // Tuple type name -> field records; absent until a build recorded one.
  virtual const std::optional<Value>& tuple_type_registry() const = 0;
  // The logger `zarvo.sparse_backend`.
  virtual LogSink& sparse_log() = 0;
  // Whether debug traces are written: a generator asks its logger once per
  // build and answers from that; the default asks the logger.
  virtual bool trace_enabled() { return sparse_log().enabled(kDebug); }
  // The constant value of a bound expression, without an environment. The
  // variable phase owns it; the default reads numbers, data names (1 when
  // absent), + - *, negation, parentheses, minl and maxl.
  virtual Value eval_bound(const Value& expr);
  // True while the constraints are compiled: comparisons and connectives
  // over decision variables then evaluate to symbolic texts.
  virtual bool allow_symbolic_bool() const { return false; }
  // Whether the functions of data (sqrt, abs, ceil, ...) are worked out: only
  // for the compiler core, which computes data before a back end runs, and for
  // the Gurobi back end's side ranges. The sparse back end's own build has no
  // handler for them.
  virtual bool evaluates_data_functions() const { return false; }
  // While the constraints are compiled: the name of the 0/1 column that holds
  // the truth of a comparison or logical node under `env`, made with the
  // rows that tie it to its operands. Nothing at other times.
  virtual std::optional<std::string> truth_column(const Value& node, const Value& env) {
    (void)node;
    (void)env;
    return std::nullopt;
  }
  // The static expansion of a list of iterator specifications (the
  // variable phase owns it; a host without one has no sums).
  virtual UnrolledIterators unroll_iterators(const Value& iterators, const Value& env);
  // Whether the host can expand domains that depend on earlier iterators.
  virtual bool can_walk_dynamic() const { return false; }
  // How a sum's filter is read over the slots `names` (the environment's
  // names, then the sum's iterators, `iterators` of them): whether it may
  // narrow the iterators' whole-number domains (see
  // narrow_domains_by_filter) and its compiled test (see CompiledFilter).
  // nullptr: the filter is read member by member by the evaluator.
  virtual const FilterPlan* filter_plan(const Value& filter, const std::vector<Value>& names, std::size_t iterators) {
    (void)filter;
    (void)names;
    (void)iterators;
    return nullptr;
  }
  // Every combination of the iterators as a binding (env plus the loop
  // variables) handed to `visit` as it is reached, each domain expanded
  // under the iterators before it (only where can_walk_dynamic()).
  virtual void walk_dynamic(const Value& iterators, const Value& env,
                            const std::function<void(const Value&)>& visit) {
    (void)iterators;
    (void)env;
    (void)visit;
  }
};

// The default bound evaluation over a data dictionary.
Value default_eval_bound(const Value& expr, const Value& data_dict);

// An index value as a column name spells it: a bool as the integer 0 or 1,
// a float with a whole value as that integer, anything else unchanged.
Value column_index_value(const Value& v);

// Appends the spelling of an index value in a column name: the digits of
// the integer of a whole float of any size (1e20 gives
// 100000000000000000000), the printed form of anything else.
void column_index_into(std::string& out, const Value& v);

// An element of `array` spelled with its index values (column_index_value)
// in brackets, "x[('a_b', 'c')]": the column of an element whose name_i_j
// spelling another element of its array took first.
std::string bracketed_column(const std::string& array, const std::vector<Value>& indices);

class Symbols {
 public:
  explicit Symbols(SymbolHost& host);
  ~Symbols();
  Symbols(const Symbols&) = delete;
  Symbols& operator=(const Symbols&) = delete;

  SymbolHost& host() { return host_; }
  const Value& ast() const { return host_.model_ast(); }
  Value& data_dict() { return host_.model_data(); }

  // --- evaluation gateway ---------------------------------------------------
  // `env` is a mapping or None. The evaluator is created on first use.
  LinearForm eval_expr(const Value& expr, const Value& env = Value());
  // `dim_expr` and `env` must be mappings (TypeError otherwise). The result
  // has no coefficients; its value is the index value.
  LinearForm eval_index_expr(const Value& dim_expr, const Value& env);
  bool has_evaluator() const { return evaluator_ != nullptr; }
  ExpressionEvaluator& evaluator();

  // --- name lookup chain ----------------------------------------------------
  // `name` a text, `indices` a list or None, `env` a mapping or None.
  LookupResult lookup_var_or_param(const Value& name, const Value& indices = Value(), const Value& env = Value());
  LookupResult resolve_param_value(const Value& name, const Value& indices = Value(), const Value& env = Value());

  // --- resolvers --------------------------------------------------------------
  LookupResult resolve_ast_parameter(const Value& name, const Value& indices);
  std::optional<LookupResult> resolve_variable(const Value& name, const Value& indices);
  LookupResult resolve_parameter(const Value& name, const Value& indices, const Value& env);
  // Index text -> index value, never by executing it. `env` a mapping.
  Value eval_index(const Value& idx, const Value& env);

  // --- error builders -------------------------------------------------------
  static SemanticError not_found_error(const Value& what, const Value& name);
  static SemanticError unsupported_type_error(const Value& context, const Value& typ);
  static SemanticError unsupported_operator_error(const Value& context, const Value& op);

  // --- declarations -----------------------------------------------------------
  // First declaration named `name` (of kind `decl_type` unless None), or
  // None. KeyError when the model has no "declarations".
  Value find_decl(const Value& name, const Value& decl_type = Value());
  // Every such declaration in model order (an empty list without any).
  Value find_decls(const Value& name, const Value& decl_type = Value());

  // --- column names -----------------------------------------------------------
  // The registered spelling (column or data key) of an "indexed_name" node.
  // `use_evaluator`: index values come from eval_index_expr.
  Value multi_indexed_var_name(const Value& expr, const Value& env, bool use_evaluator = false);

  // --- tuple fields -----------------------------------------------------------
  Value resolve_tuple_field(const Value& tuple_type, const Value& field, const Value& tuple_val) const;
  static Value normalize_index(const Value& idx);
  // Column index of a tuple-indexed column spelled in another form; nullopt
  // for a parenthesised index that is no literal; SemanticError otherwise.
  std::optional<std::int64_t> resolve_tuple_index_varname(const Value& vname);

  // --- index-shape utilities ------------------------------------------------
  bool is_tuple_indexed(const Value& decl);
  static bool is_number_literal_index(const Value& dim);
  static bool is_field_access_index(const Value& dim);
  Value extract_field_access_index(const Value& dim, const Value& env);
  Value extract_tuple_index(const Value& dim, const Value& env);
  Value extract_normal_index(const Value& dim, const Value& env);
  static Value normalize_index_for_varname(const Value& idx) { return idx; }
  static std::string format_varname(const Value& base, const Value& indices, bool is_tuple_indexed);

  // --- shared helpers for the evaluator --------------------------------------
  // Position (from 0) of the first member equal to `v` in a list of members,
  // through an index built once per list (`indexed`; pass false for a list
  // made for one call); nullopt when absent.
  std::optional<std::size_t> member_position(const Value& members, const Value& v, bool indexed = true);
  // Membership with Python's `in` on the member container.
  bool member_of(const Value& members, const Value& v, bool indexed = true);
  // The members of a set of tuples, each a tuple (plain members become
  // one-element tuples), with their first positions; built once per set.
  std::optional<std::size_t> tuple_set_position(const Value& set_name, const Value& key);

  bool debug_enabled() { return host_.trace_enabled(); }
  void debug(const std::string& text) { host_.sparse_log().log(kDebug, text); }

  // While set, a name the lookup chain cannot resolve raises without its
  // ERROR line: the bound pre-pass drops that error, and the build, which
  // meets the same reference again, logs it once.
  bool quiet_misses = false;

  // The first index of dimension `dim_pos` of an array parameter held as a
  // list (the declared start of its range; 1 otherwise).
  std::int64_t list_start(const Value& name, std::size_t dim_pos);
  // The same for the declaration record itself.
  std::int64_t list_start_of(const Value& decl, std::size_t dim_pos);
  // The position of index `at` in a list level of dimension `dim_pos` of the
  // declaration: along its range, or among its set's members; IndexError
  // when the index is outside them.
  std::int64_t list_place_of(const Value& decl, std::size_t dim_pos, const Value& at);

 private:
  struct DeclIndex;
  struct MemberIndex;
  struct TupleSetIndex;

  const DeclIndex& decl_index();
  Value list_members_of(const Value& decl, std::size_t dim_pos);
  MemberIndex& member_index(const Value& members);
  std::optional<std::string> symbolic_column_match(const std::string& name, const std::string& candidate);
  Value parameter_walk(const Value& name, const Value& indices, const Value& env, const Value& candidate,
                       bool& found);
  std::optional<Value> inline_tuple_set_value(const Value& decl, const Value& key);
  // Whether a mapping has a tuple key; remembered per mapping.
  bool has_tuple_key(const Value& mapping);

  SymbolHost& host_;
  std::unique_ptr<ExpressionEvaluator> evaluator_;
  std::unique_ptr<DeclIndex> decls_;
  // Per variable name: its columns (those named "name_...") by their names
  // with parentheses removed -> positions, in order; extended by the columns
  // created since the last lookup. Only the columns of a name that is looked
  // up are indexed (a parameter's name usually has none).
  struct PrefixColumns {
    std::size_t scanned = 0;
    std::unordered_map<std::string, std::vector<std::size_t>> stripped;
  };
  std::unordered_map<std::string, PrefixColumns> prefix_columns_;
  std::unordered_map<const void*, std::unique_ptr<MemberIndex>> member_indexes_;
  std::unordered_map<std::string, std::unique_ptr<TupleSetIndex>> tuple_set_indexes_;
  struct TupleKeyFlag {
    Value mapping;  // pinned
    std::size_t size = 0;
    bool any = false;
  };
  std::unordered_map<const void*, TupleKeyFlag> tuple_key_flags_;
};

// Python's printed forms used in messages and names.
std::string type_repr(const Value& v);  // <class 'list'>

}  // namespace zarvo::sparse
