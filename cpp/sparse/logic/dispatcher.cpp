#include "sparse/logic/dispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "sparse/rows/compiled_loops.hpp"
#include "sparse/rows/parallel_loops.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::sparse {

namespace {

// Forms tried for every node before the branch on its kind.
constexpr ConstraintForm kEarlyForms[] = {
    form_bool_diseq_and_bounds,
    form_implies_as_value,
    form_implications,
};

// Forms of the "constraint" branch, in order; the last one always lowers.
constexpr ConstraintForm kConstraintForms[] = {
    form_weighted_bool_sum_early,
    form_sums_of_comparisons,
    form_rewrite_in_place,
    form_disequalities,
    form_bool_var_eq_expr,
    form_bool_sums_and_trees,
    form_bool_dvar_relation,
    form_late_weighted_sums_and_counts,
    form_var_eq_count,
    form_and_or_literals_vs_value,
    form_and_or_linear,
    form_general_linear_row,
};

// Nested forall blocks and the pieces that forms hand back recurse; a model
// nested deeper than this ends in a clear error instead of a stack overflow.
constexpr int kMaxConstraintDepth = 400;

SemanticError unsupported_type_error(const std::string& context, const std::string& detail) {
  return SemanticError("Unsupported " + context + " type: " + detail);
}

// The filter of a forall block decides per combination. It must be a ground
// value: a filter that cannot be evaluated, or that depends on decision
// variables, is an error, since keeping or dropping the combination on a
// guess would change the model.

bool forall_filter_keeps(ConstraintBuild& b, const Value& filter, const Value& env2) {
  LinearForm f;
  try {
    f = b.eval(filter, env2);
  } catch (const PyLikeError& e) {
    throw SemanticError(std::string("The filter of a forall block cannot be evaluated: ") + e.what() +
                        ". Filters may use data and loop indices only.");
  }
  if (!f.coeffs.empty() || (f.value.is_str() && ExpressionEvaluator::is_truth_node(filter)))
    throw SemanticError("The filter of a forall block depends on decision variables: '" +
                            emit_symbolic_expr(filter, nullptr) +
                            "'. Filters may use data and loop indices only; write a condition on variables as a "
                            "constraint.");
  if (!(f.value.is_number() || f.value.is_none()))
    throw SemanticError("The filter of a forall block is not a truth value: '" + emit_symbolic_expr(filter, nullptr) +
                            "' gives " + py_str(f.value) + ".");
  return f.value.truthy();
}

// The declared ranges of a decision variable's grid, or of an array
// parameter whose every dimension is a range with ends known now.
std::optional<std::vector<rules::WholeRange>> declared_whole_ranges(SciPyCSCCodeGenerator& gen, const Value& name) {
  if (!name.is_str()) return std::nullopt;
  if (const auto grid = gen.column_grids.find(name.as_str()); grid != gen.column_grids.end()) {
    std::vector<rules::WholeRange> out;
    // The last member as first + (count - 1): a range ending at the largest
    // whole number has no first + count. An empty dimension keeps no member.
    for (std::size_t k = 0; k < grid->second.lower.size(); ++k) {
      const std::int64_t first = grid->second.lower[k], count = grid->second.size[k];
      out.push_back(count > 0 ? rules::WholeRange{first, first + (count - 1)} : rules::WholeRange{});
    }
    return out;
  }
  const Value decl = gen.symbols().find_decl(name);
  const Value* type = decl.is_dict() ? decl.get("type") : nullptr;
  const Value* dims = decl.is_dict() ? decl.get("dimensions") : nullptr;
  if (!type || !type->is_str() || type->as_str().rfind("parameter_", 0) != 0 || !dims || !dims->is_sequence())
    return std::nullopt;
  std::vector<rules::WholeRange> out;
  try {
    for (const Value& dim : dims->items()) {
      const Value* start = dim.is_dict() ? dim.get("start") : nullptr;
      const Value* end = dim.is_dict() ? dim.get("end") : nullptr;
      if (!start || !end) return std::nullopt;
      const Value lo = gen.eval_bound(*start), hi = gen.eval_bound(*end);
      if (!lo.is_int() || !hi.is_int()) return std::nullopt;
      out.push_back({lo.as_int(), hi.as_int()});
    }
  } catch (const SemanticError&) {
    return std::nullopt;
  } catch (const PyLikeError&) {
    return std::nullopt;
  }
  return out;
}

// A forall whose body reads an array outside its range at some member ends
// in that read's error before any member's rows are built (the loop would
// meet it only after building the rows of every member before it). The read
// is evaluated at that member, as the loop evaluates it; should it be read
// after all, the loop goes on as it would have.
void raise_first_read_outside(SciPyCSCCodeGenerator& gen, const LoopNest& nest, const std::vector<Value>& children,
                              const Value& outer) {
  const auto ranges = nest.whole_ranges();
  if (!ranges) return;
  const auto found = rules::first_read_outside(
      *ranges, children, [&](const Value& name) { return declared_whole_ranges(gen, name); });
  if (!found) return;
  Value env = Value::dict();
  if (outer.is_dict())
    for (const auto& [k, v] : outer.as_dict().items()) env.as_dict().set(k, v);
  for (std::size_t k = 0; k < ranges->size(); ++k)
    env.as_dict().set((*ranges)[k].first, Value::integer(found->member[k]));
  (void)gen.eval_expr(*found->read, env);
}


using rec::is_comparison_op;

// Whether a comparison stands anywhere inside the node (a count such as
// sum(i in I) (x[i] >= 1)). Iterative, so deep sides cannot exhaust the stack;
// only containers are stacked (every side of every row is walked).
bool contains_comparison(const Value& node) {
  auto is_container = [](const Value& v) { return v.is_dict() || v.is_sequence(); };
  if (!is_container(node)) return false;
  std::vector<const Value*> stack{&node};
  while (!stack.empty()) {
    const Value& cur = *stack.back();
    stack.pop_back();
    if (cur.is_dict()) {
      if (node_type(cur) == "binop" && is_comparison_op(field_at(cur, "op"))) return true;
      for (const auto& [k, v] : cur.as_dict().items())
        if (is_container(v)) stack.push_back(&v);
    } else {
      for (const Value& v : cur.items())
        if (is_container(v)) stack.push_back(&v);
    }
  }
  return false;
}

// A side made only of data arithmetic (names, indices, + - * /) that may be
// folded to one number before the forms look at the constraint.
bool arithmetic_side(const Value& node) {
  std::vector<const Value*> stack{&node};
  while (!stack.empty()) {
    const Value& cur = *stack.back();
    stack.pop_back();
    const std::string_view t = node_type(cur);
    if (t == "number" || t == "name" || t == "indexed_name" || t == "field_access") continue;
    if (t == "uminus") {
      stack.push_back(&field_at(cur, "value"));
    } else if (t == "parenthesized_expression") {
      stack.push_back(&field_at(cur, "expression"));
    } else if (t == "binop") {
      const Value& op = field_at(cur, "op");
      if (!(text_is(op, "+") || text_is(op, "-") || text_is(op, "*") || text_is(op, "/"))) return false;
      stack.push_back(&field_at(cur, "left"));
      stack.push_back(&field_at(cur, "right"));
    } else {
      return false;
    }
  }
  return true;
}

// The forms that lower counts of comparisons read their bound as a number on
// the right. A bound written with data ("... >= K", "n / 2") or on the left
// ("2 <= sum(...)") is brought to that shape: the ground side is folded to a
// number node and, when it stands on the left, the comparison is mirrored.
// Other constraints are returned unchanged.
Value count_bound_to_number(ConstraintBuild& b, const Value& constr, const Value& env) {
  const Value left = field(constr, "left");
  const Value right = field(constr, "right");
  const Value op = constr.get_or("op", Value());
  if (!is_comparison_op(op)) return constr;
  const bool left_counts = contains_comparison(left), right_counts = contains_comparison(right);
  if (left_counts == right_counts) return constr;
  const Value& bound = left_counts ? right : left;
  if (!arithmetic_side(bound)) return constr;
  if (left_counts && node_type(bound) == "number") return constr;  // already in shape
  LinearForm folded = b.eval(bound, env);
  if (!folded.coeffs.empty() || !folded.value.is_number()) return constr;
  Value number = Value::dict();
  number.as_dict().set("type", Value::str("number"));
  number.as_dict().set("value", folded.value);
  Value out = Value::dict();
  for (const auto& [k, v] : constr.as_dict().items()) out.as_dict().set(k, v);
  if (left_counts) {
    out.as_dict().set("right", number);
  } else {
    static const std::pair<const char*, const char*> kMirror[] = {
        {"<", ">"}, {"<=", ">="}, {">", "<"}, {">=", "<="}, {"==", "=="}, {"!=", "!="}};
    for (const auto& [from, to] : kMirror)
      if (op.as_str() == from) out.as_dict().set("op", Value::str(to));
    out.as_dict().set("left", right);
    out.as_dict().set("right", number);
  }
  return out;
}

}  // namespace

// A comparison of two linear sides that only the general linear row lowers
// (every other form declines its shape), compiled for the combinations of
// a forall block: each combination writes its row exactly as that form
// would, without the walk through the forms.
class CompiledRow {
 public:
  static std::unique_ptr<CompiledRow> compile(ConstraintBuild& build, const Value& node,
                                              const std::vector<Value>& slot_names) {
    SciPyCSCCodeGenerator& gen = build.gen;
    if (!type_is(node, "constraint")) return nullptr;
    const std::string op = op_of(node);
    if (op != "<=" && op != ">=" && op != "==") return nullptr;
    const Value* left = node.get("left");
    const Value* right = node.get("right");
    if (!left || !right || !rec::plain_linear_side(*left) || !rec::plain_linear_side(*right)) return nullptr;
    // A side that is one name: with a number on the other side it is a
    // bound, with "==" or a boolean variable a truth-value form may take it,
    // and a parameter without data is refused; all that stays general.
    for (const Value* side : {left, right}) {
      if (!is_var(*side)) continue;
      const Value* other = side == left ? right : left;
      if (op == "==" || type_is(*other, "number") || rec::is_boolean_var_node(build, *side) ||
          rec::is_unbound_param_node(build, *side))
        return nullptr;
    }
    auto row = std::make_unique<CompiledRow>();
    row->op_ = op[0];
    row->left_ = CompiledExpr::compile(gen, *left, slot_names, true);
    row->right_ = CompiledExpr::compile(gen, *right, slot_names, true);
    if (!row->left_ || !row->right_) return nullptr;
    return row;
  }

  std::size_t slot_count() const { return std::max(left_->slot_count(), right_->slot_count()); }

  // False when this combination must go the general way.
  bool emit(ConstraintBuild& b, LoopFrame& f) {
    return emit_into(b.state, static_cast<std::int64_t>(b.gen.var_names.size()), f);
  }
  bool emit_into(ConstraintBuildState& state, std::int64_t ncols, LoopFrame& f) {
    lhs_.clear();
    rhs_.clear();
    if (!left_->fold(f, 1.0, lhs_) || !right_->fold(f, 1.0, rhs_)) return false;
    // One entry buffer for all combinations (the row store copies it).
    const double sign = op_ == '>' ? -1.0 : 1.0;
    row_.clear();
    for (const auto& [col, v] : lhs_.terms) row_.emplace_back(col, sign * v);
    for (const auto& [col, v] : rhs_.terms) row_.emplace_back(col, -sign * v);
    const double rhs_value = sign * (rhs_.value - lhs_.value);
    append_sparse_entries(state, row_, rhs_value, op_ == '=' ? "eq" : "ub", ncols);
    return true;
  }

  bool parallel_safe() const { return left_->parallel_safe() && right_->parallel_safe(); }
  // A copy for one worker thread (see CompiledExpr::worker_copy).
  std::unique_ptr<CompiledRow> worker_copy() const {
    auto out = std::make_unique<CompiledRow>();
    out->op_ = op_;
    out->left_ = left_->worker_copy();
    out->right_ = right_->worker_copy();
    return out;
  }

 private:
  char op_ = '=';
  std::unique_ptr<CompiledExpr> left_, right_;
  ColumnForm lhs_, rhs_;
  SparseEntries row_;
};

Dispatcher::CompiledBlock::~CompiledBlock() = default;

namespace {

// A column term and a number-times-column term of a plain side, added to
// `out` with `sign` as CompiledExpr's side fold adds them: the column with
// 1.0 (an array element also adds its 0.0 to the constant), the product
// with 1.0 times the number and its own constant, 0.0 times the number.
void fold_column(ColumnForm& out, std::int64_t col, double sign, bool element) {
  out.add(col, sign * 1.0);
  if (element) out.value += sign * 0.0;
}

void fold_product(ColumnForm& out, std::int64_t col, double sign, double factor) {
  out.add(col, sign * (1.0 * factor));
  out.value += sign * (0.0 * factor);
}

}  // namespace

// As CompiledExpr takes an indexed variable: a dvar array, not one over a
// set of tuples, found by position through its grid; nullptr for any other name.
const SparseState::ColumnGrid* Dispatcher::array_grid(const Value& name) {
  const Value decl = gen.symbols().find_decl(name);
  if (!type_is(decl, "dvar_indexed")) return nullptr;
  const Value ddims = field(decl, "dimensions");
  if (ddims.is_list() && ddims.items().size() == 1 && type_is(ddims.items()[0], "named_set_dimension")) {
    const Value set_decl = gen.symbols().find_decl(field(ddims.items()[0], "name"));
    if (type_is(set_decl, "set_of_tuples") || type_is(set_decl, "set_of_tuples_external")) return nullptr;
  }
  auto it = gen.column_grids.find(name.as_str());
  return it == gen.column_grids.end() ? nullptr : &it->second;
}

// The column of a variable node of the plain rows: a scalar column by its
// name, an element of an array declared over ranges by its whole-number
// indices inside the array's grid. False for anything else (a parameter, an
// index outside the grid, a text index, an array over tuples), which the
// forms then take.
bool Dispatcher::plain_column(const Value& node, std::int64_t& col) {
  const std::string_view t = node_type(node);
  if (t == "name") {
    const Value* v = node.get("value");
    if (!v || !v->is_str()) return false;
    const std::int64_t* at = gen.var_indices.find(v->as_str());
    if (!at) return false;
    col = *at;
    return true;
  }
  if (t != "indexed_name") return false;
  const Value* name = node.get("name");
  const Value* dims = node.get("dimensions");
  if (!name || !name->is_str() || !dims || !dims->is_list() || dims->items().empty()) return false;
  if (name->identity() != plain_.name || !plain_.name) {
    plain_.name = name->identity();
    plain_.grid = array_grid(*name);
  }
  const SparseState::ColumnGrid* grid = plain_.grid;
  if (!grid || grid->lower.size() != dims->items().size()) return false;
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < dims->items().size(); ++k) {
    const Value& dim = dims->items()[k];
    const std::string_view dt = node_type(dim);
    if (dt != "number_literal_index" && dt != "number") return false;
    const Value* v = dim.get("value");
    if (!v || !v->is_int()) return false;
    const std::int64_t at = v->as_int();
    const std::int64_t place = grid->place(k, at);
    if (place < 0) return false;
    offset = offset * grid->size[k] + place;
  }
  col = grid->base + offset;
  return true;
}

// One term of a plain side, added to `out` with `sign`: a number to the
// constant, a column or a product of a number and a column as fold_column
// and fold_product add them.
bool Dispatcher::plain_term(const Value& node, double sign, ColumnForm& out) {
  const std::string_view t = node_type(node);
  std::int64_t col = -1;
  if (t == "number") {
    const Value* v = node.get("value");
    if (!v || !v->is_number() || !std::isfinite(v->to_double())) return false;
    // A whole number past 2^53 (or a whole sum that reaches it) is left to
    // the forms, which keep whole numbers exact.
    if (v->is_int() && !ColumnForm::exact_whole(v->as_int())) return false;
    return out.add_constant(sign, v->to_double(), v->is_int());
  }
  if (t == "name" || t == "indexed_name") {
    // A boolean variable may start a truth-value form: left to the forms.
    if (text_is(node.get_or("sem_type", Value()), "boolean")) return false;
    if (!plain_column(node, col)) return false;
    fold_column(out, col, sign, t == "indexed_name");
    return true;
  }
  if (t != "binop" || text_is(node.get_or("sem_type", Value()), "boolean") || op_of(node) != "*") return false;
  const Value* l = node.get("left");
  const Value* r = node.get("right");
  if (!l || !r) return false;
  const bool number_first = type_is(*l, "number");
  const Value& number = number_first ? *l : *r;
  const Value& column = number_first ? *r : *l;
  if (!type_is(number, "number")) return false;
  const Value* v = number.get("value");
  if (!v || !v->is_number() || !std::isfinite(v->to_double())) return false;
  if (text_is(column.get_or("sem_type", Value()), "boolean") || !plain_column(column, col)) return false;
  fold_product(out, col, sign, v->to_double());
  return true;
}

// A side a + b - c ...: its left spine, then the right operands in order.
bool Dispatcher::plain_side(const Value& side, ColumnForm& out) {
  std::vector<std::pair<const Value*, bool>>& rights = plain_rights_;
  rights.clear();
  const Value* spine = &side;
  while (type_is(*spine, "binop")) {
    const std::string op = op_of(*spine);
    if (op != "+" && op != "-") break;
    if (text_is(spine->get_or("sem_type", Value()), "boolean")) return false;
    const Value* r = spine->get("right");
    const Value* l = spine->get("left");
    if (!r || !l) return false;
    rights.emplace_back(r, op == "-");
    spine = l;
  }
  if (!plain_term(*spine, 1.0, out)) return false;
  for (auto it = rights.rbegin(); it != rights.rend(); ++it)
    if (!plain_term(*it->first, it->second ? -1.0 : 1.0, out)) return false;
  return true;
}

// The row of a top-level comparison <=, >=, == whose sides are both chains
// of plain terms, neither one variable alone (a bound, or a truth-value
// form) nor holding a boolean variable, written as CompiledRow writes it,
// which is the row the general linear row writes for these shapes; false
// (nothing written) for any other constraint, and for one with a number or
// a coefficient that is not finite (the forms report those).
bool Dispatcher::plain_row(const Value& constr) {
  const std::string op = op_of(constr);
  if (op != "<=" && op != ">=" && op != "==") return false;
  const Value* left = constr.get("left");
  const Value* right = constr.get("right");
  if (!left || !right || is_var(*left) || is_var(*right)) return false;
  plain_.lhs.clear();
  plain_.rhs.clear();
  if (!plain_side(*left, plain_.lhs) || !plain_side(*right, plain_.rhs)) return false;
  return write_plain_row(op[0]);
}

// The column of a stored row's variable term, its name resolved once per
// store: false as for plain_column.
bool Dispatcher::stored_column(const opl::PlainRowStore& store, const opl::PlainRowStore::Term& term,
                               std::int64_t& col) {
  if (stored_.store != &store) {
    stored_.store = &store;
    stored_.vars.assign(store.vars.size(), StoredVar());
  }
  StoredVar& var = stored_.vars[static_cast<std::size_t>(term.var)];
  if (!var.resolved) {
    var.resolved = true;
    const std::string& name = store.vars[static_cast<std::size_t>(term.var)];
    if (!term.indexed) {
      if (const std::int64_t* at = gen.var_indices.find(name)) var.column = *at;
    } else {
      var.grid = array_grid(Value::str(name));
      if (var.grid && var.grid->lower.size() != 1) var.grid = nullptr;
    }
  }
  if (!term.indexed) {
    col = var.column;
    return col >= 0;
  }
  const SparseState::ColumnGrid* grid = var.grid;
  const std::int64_t place = grid ? grid->place(0, term.index) : -1;
  if (place < 0) return false;
  col = grid->base + place;
  return true;
}

// A stored row folded as plain_row folds the same row's nodes.
bool Dispatcher::stored_row(const opl::PlainRowStore& store, std::size_t k) {
  const opl::PlainRowStore::Row& row = store.rows[k];
  plain_.lhs.clear();
  plain_.rhs.clear();
  const std::uint32_t terms = row.left_terms + row.right_terms;
  for (std::uint32_t t = 0; t < terms; ++t) {
    const opl::PlainRowStore::Term& term = store.terms[row.first_term + t];
    ColumnForm& out = t < row.left_terms ? plain_.lhs : plain_.rhs;
    const double sign = term.subtract ? -1.0 : 1.0;
    if (term.var < 0) {
      if (!ColumnForm::exact_whole(term.number) || !out.add_constant(sign, static_cast<double>(term.number), true))
        return false;
      continue;
    }
    std::int64_t col = -1;
    if (!stored_column(store, term, col)) return false;
    if (term.has_number) fold_product(out, col, sign, static_cast<double>(term.number));
    else fold_column(out, col, sign, term.indexed);
  }
  return write_plain_row(row.op);
}

// Writes the row of plain_.lhs `op` plain_.rhs ('<', '>' or '='); false
// (nothing written) when a number is not finite.
bool Dispatcher::write_plain_row(char op) {
  // A sum that overflows is the forms' error, with their words.
  for (const ColumnForm* side : {&plain_.lhs, &plain_.rhs}) {
    if (!std::isfinite(side->value)) return false;
    for (const auto& term : side->terms)
      if (!std::isfinite(term.second)) return false;
  }
  const double sign = op == '>' ? -1.0 : 1.0;
  SparseEntries& row = plain_.row;
  row.clear();
  for (const auto& [col, v] : plain_.lhs.terms) row.emplace_back(col, sign * v);
  for (const auto& [col, v] : plain_.rhs.terms) row.emplace_back(col, -sign * v);
  const double rhs_value = sign * (plain_.rhs.value - plain_.lhs.value);
  append_sparse_entries(build.state, row, rhs_value, op == '=' ? "eq" : "ub",
                        static_cast<std::int64_t>(gen.var_names.size()));
  return true;
}

void Dispatcher::handle_top_level(const Value& constr) {
  if (gen.compiled_roads && type_is(constr, "constraint") && plain_row(constr)) {
    tick();
    return;
  }
  handle_constraint(constr, Value::dict());
}

void Dispatcher::handle_stored_row(const opl::PlainRowStore& store, std::size_t k) {
  if (gen.compiled_roads && stored_row(store, k)) {
    tick();
    return;
  }
  // Declined (an index outside the array, say): the forms take its nodes,
  // with their errors.
  handle_constraint(opl::plain_row_node(store, k), Value::dict());
}

void Dispatcher::handle_constraint(const Value& constr_in, const Value& env) {
  NestingGuard depth_guard(depth_, kMaxConstraintDepth, "constraint nested too deeply");
  tick();

  const std::string_view kind = node_type(constr_in);
  const Value constr = kind == "constraint" ? count_bound_to_number(build, constr_in, env) : constr_in;
  ConstraintCall call{constr, env, Value(), Value(), Value()};

  // A side that is a declared parameter without data cannot be lowered.
  if (kind == "constraint") {
    for (const Key side : {Key("left"), Key("right")})
      if (rec::is_unbound_param_node(build, field(constr, side)))
        throw SemanticError("Constraint references parameter with no data provided: '" +
                            py_str(rec::base_name(field(constr, side))) + "'");
  }

  if (form_bool_tree_vs_constant(*this, call) == FormOutcome::Done) return;
  build.log_debug([&] { return "[SciPyCSCCodeGenerator] handle_constraint: " + py_repr(constr); });
  for (ConstraintForm form : kEarlyForms)
    if (form(*this, call) == FormOutcome::Done) return;

  const Value& type = subscript(constr, "type");
  if (text_is(type, "constraint")) {
    call.left = subscript(constr, "left");
    call.right = subscript(constr, "right");
    call.op_sym_top = constr.get_or("op", Value());
    for (ConstraintForm form : kConstraintForms)
      if (form(*this, call) == FormOutcome::Done) return;
    return;
  }
  if (text_is(type, "forall_constraint")) return handle_forall(constr, env);
  // A kind no form lowers would drop its rows from the model.
  throw SemanticError("Constraint type '" + py_str(type) + "' is not supported by the SciPy code generator.");
}

void Dispatcher::tick() {
  gen.progress_tick([&] {
    return "constraints: " + std::to_string(build.state.eq.next_row + build.state.ub.next_row) + " rows so far";
  });
}

// One pass over the children per combination of the iterators. A domain may
// depend on the iterators before it (j in S[i]) and on the enclosing loops:
// each combination is expanded under the values already bound.
void Dispatcher::handle_forall(const Value& constr, const Value& env) {
  Value iterators = constr.get_or("iterators", Value());
  Value filter = constr.get_or("index_constraint", Value());
  if (iterators.is_none()) throw unsupported_type_error("forall_constraint", "missing iterators");
  Value children;
  if (const Value* one = constr.get("constraint")) children = Value::list_of({*one});
  else if (const Value* many = constr.get("constraints")) children = *many;
  else throw unsupported_type_error("forall_constraint", "missing constraint(s)");
  const std::vector<Value> child_list = py_iter(children);

  Value outer = env.is_dict() ? env : Value::dict();
  // Compiled children, when the domains are fixed. A compiled row writes
  // no trace of its own; the block says once how it runs, and the children
  // left to the general road trace as they are lowered.
  if (gen.compiled_roads) {
    // A block met again (nested in another one) under the same names keeps
    // its domains and its compiled children.
    std::unique_ptr<CompiledBlock>& block = compiled_blocks_[&constr.as_dict()];
    if (!block || !block->nest || !block->nest->rebind(outer)) {
      std::optional<LoopNest> made;
      try {
        made = LoopNest::make(gen, iterators, outer);
      } catch (const LoopSizeError& error) {
        rethrow_for_forall(error, constr);
      }
      // A row a member must fit in the memory left now (a domain whose ends
      // come from data or named values is known only here).
      if (made && forall_makes_a_row_a_member(constr))
        if (const std::uint64_t bytes = bytes_beyond_memory(made->members(), kSparseRowBytes))
          throw_forall_size_error(constr, Value(), made->members(), bytes);
      if (made && filter.is_none()) raise_first_read_outside(gen, *made, child_list, outer);
      block = std::make_unique<CompiledBlock>();
      block->node = constr;
      if (made) {
        // A filter that reads no value of the enclosing loops narrows the
        // domains once, for every time the block is met again.
        std::vector<Value> outer_names;
        for (const auto& [name, v] : outer.as_dict().items()) outer_names.push_back(name);
        block->filter_decided =
            !filter.is_none() && !mentions(filter, outer_names) && made->narrow(gen, filter, outer);
        block->nest = std::make_unique<LoopNest>(std::move(*made));
        block->slot_names = block->nest->slot_names();
        // Any other filter is tested by its compiled tree where it can be.
        if (!filter.is_none() && !block->filter_decided)
          block->filter_test = CompiledFilter::compile(gen, filter, block->slot_names);
        for (const Value& child : child_list) {
          block->rows.push_back(CompiledRow::compile(build, child, block->slot_names));
          block->any = block->any || block->rows.back();
        }
      }
    }
    const LoopNest* nest = block->nest.get();
    if (block->filter_decided) filter = Value();
    const std::vector<std::unique_ptr<CompiledRow>>& rows = block->rows;
    // Fixed domains run through the loop frame even when no child compiles:
    // one environment per combination, made as it is reached, instead of the
    // list of every combination's environment made up front.
    if (nest) {
      LoopFrame frame = nest->frame();
      for (const auto& row : rows)
        if (row && row->slot_count() > frame.slots.size()) frame.slots.resize(row->slot_count());
      // After the first combination the blocks make room for the others
      // at its rate (the room is only touched as rows arrive).
      const std::size_t combinations = nest->combinations();
      build.log_debug([&] {
        const auto compiled = std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row != nullptr; });
        return "[SciPyCSCCodeGenerator] handle_forall: " + std::to_string(compiled) + " of " +
               std::to_string(rows.size()) + " constraints compiled over " + std::to_string(combinations) +
               " combinations: " + py_repr(iterators);
      });
      // A long block whose children are all compiled rows that worker
      // threads may evaluate builds its first combinations in parallel;
      // from the first combination a worker could not build, the loop below
      // goes on as it would have.
      std::size_t resume = 0;
      const unsigned threads = build_threads();
      if (threads > 1 && filter.is_none() && combinations >= kParallelLoopFrom && !rows.empty() &&
          std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row && row->parallel_safe(); })) {
        resume = rows_in_parallel(*block, combinations, threads);
        build.log_debug([&] {
          return "[SciPyCSCCodeGenerator] handle_forall: rows of the first " + std::to_string(resume) + " of " +
                 std::to_string(combinations) + " combinations built on " + std::to_string(threads) + " threads";
        });
      }
      bool first = resume == 0;
      auto body = [&](LoopFrame& f) {
        poll_interrupt();  // a filter may keep no member: no row reports progress
        if (!filter.is_none()) {
          const int kept = block->filter_test ? block->filter_test->test(f) : -1;
          if (kept == 0 || (kept < 0 && !forall_filter_keeps(build, filter, f.env()))) return;
        }
        const std::size_t eq_rows = build.state.eq.rhs.size(), eq_triplets = build.state.eq.data.size();
        const std::size_t ub_rows = build.state.ub.rhs.size(), ub_triplets = build.state.ub.data.size();
        for (std::size_t k = 0; k < child_list.size(); ++k) {
          if (!rows[k] || !rows[k]->emit(build, f)) handle_constraint(child_list[k], f.env());
          else tick();
        }
        // A filter may keep few members: the room grows as its rows come.
        if (first && filter.is_none() && combinations > 1 && combinations < (std::size_t{1} << 32)) {
          first = false;
          const std::size_t rest = combinations - 1;
          build.state.eq.make_room((build.state.eq.rhs.size() - eq_rows) * rest,
                                   (build.state.eq.data.size() - eq_triplets) * rest);
          build.state.ub.make_room((build.state.ub.rhs.size() - ub_rows) * rest,
                                   (build.state.ub.data.size() - ub_triplets) * rest);
        }
      };
      if (resume == 0) {
        nest->run(frame, body);
      } else {
        nest->run_range(frame, resume, combinations, [&](LoopFrame& f) {
          body(f);
          return true;
        });
      }
      return;
    }
  }
  // Each combination is lowered as it is reached; an error of the loop's
  // size comes from its domains, not from the children.
  bool in_body = false;
  try {
    gen.domains().walk_iterators_dynamic(iterators, outer, [&](const EnvSnapshot& snap) {
      const Value& env2 = snap.env;
      in_body = true;
      if (!filter.is_none() && !forall_filter_keeps(build, filter, env2)) {
        in_body = false;
        return;
      }
      for (const Value& child : child_list) handle_constraint(child, env2);
      in_body = false;
    });
  } catch (const LoopSizeError& error) {
    if (in_body) throw;
    rethrow_for_forall(error, constr);
  }
}

std::size_t Dispatcher::rows_in_parallel(const CompiledBlock& block, std::size_t combinations, unsigned threads) {
  struct Chunk {
    ConstraintBuildState state;
    std::size_t to = 0;
    std::size_t stopped_at = 0;  // the first combination not built
  };
  std::vector<Chunk> chunks(threads);
  const auto ncols = static_cast<std::int64_t>(gen.var_names.size());
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  const std::size_t per_combination = block.rows.size();
  const std::size_t rows_before = build.state.eq.rhs.size() + build.state.ub.rhs.size();

  run_chunks(
      combinations, threads,
      [&](const ChunkWork& w) {
        Chunk& c = chunks[w.chunk];
        c.to = w.to;
        c.stopped_at = w.from;
        try {
          std::vector<std::unique_ptr<CompiledRow>> rows;
          std::size_t slots = block.nest->slot_names().size();
          for (const auto& row : block.rows) {
            rows.push_back(row->worker_copy());
            slots = std::max(slots, row->slot_count());
          }
          LoopFrame frame = block.nest->frame();
          frame.slots.resize(std::max(slots, frame.slots.size()));
          walk_chunk(*block.nest, frame, w, first_failure, c.stopped_at, [&](LoopFrame& f, std::size_t at) {
            const std::size_t eq_rows = c.state.eq.rhs.size(), eq_triplets = c.state.eq.data.size();
            const std::size_t ub_rows = c.state.ub.rhs.size(), ub_triplets = c.state.ub.data.size();
            for (const auto& row : rows) {
              bool built = false;
              try {
                built = row->emit_into(c.state, ncols, f);
              } catch (...) {
                // The sequential loop meets the same error again and raises
                // it with the constraint's line.
              }
              if (!built) {
                truncate_block(c.state.eq, eq_rows, eq_triplets);
                truncate_block(c.state.ub, ub_rows, ub_triplets);
                return false;
              }
            }
            if (at == w.from) {
              // After its first combination a chunk makes room for the
              // others at its rate; the first chunk for the whole loop twice
              // over, since its buffers become the block's when the block has
              // no rows yet (room not written to takes no memory).
              const std::size_t rest = (w.chunk == 0 ? 2 * combinations : w.to - w.from) - 1;
              try {
                c.state.eq.make_room(c.state.eq.rhs.size() * rest, c.state.eq.data.size() * rest);
                c.state.ub.make_room(c.state.ub.rhs.size() * rest, c.state.ub.data.size() * rest);
              } catch (const std::bad_alloc&) {
                // No room to be had in one piece: the buffers grow as rows come.
              } catch (const std::length_error&) {
              }
            }
            return true;
          });
        } catch (...) {
          // Out of memory for a worker's copies: the combinations from
          // stopped_at on are left to the sequential loop.
        }
      },
      [&](std::size_t done) {
        gen.progress_due([&] {
          return "constraints: " + std::to_string(rows_before + done * per_combination) + " rows so far";
        });
      });

  // The chunks in order, up to the first combination a worker did not build.
  std::size_t kept = 0;
  while (kept < chunks.size() && chunks[kept].stopped_at == chunks[kept].to) ++kept;
  const std::size_t last = std::min(kept, chunks.size() - 1);
  for (RowBlock ConstraintBuildState::*sense : {&ConstraintBuildState::eq, &ConstraintBuildState::ub}) {
    RowBlock& into = build.state.*sense;
    std::size_t k = 0;
    if (into.next_row == 0 && into.rhs.empty() && into.rows.empty() && into.cols.empty() && into.data.empty()) {
      into = std::move(chunks[0].state.*sense);  // no rows yet: the first chunk's are the block's
      k = 1;
    }
    // Where each chunk's rows and triplets go: after those of the chunks
    // before it. The block is sized once; each chunk is then copied into its
    // place on its own thread (the row numbers moved by the rows before it),
    // and its buffers are freed there.
    const std::size_t rows0 = into.rhs.size(), triplets0 = into.data.size();
    std::vector<std::size_t> row_at(last + 2, rows0), triplet_at(last + 2, triplets0);
    for (std::size_t j = k; j <= last; ++j) {
      row_at[j + 1] = row_at[j] + (chunks[j].state.*sense).rhs.size();
      triplet_at[j + 1] = triplet_at[j] + (chunks[j].state.*sense).data.size();
    }
    if (k > last) continue;
    const std::size_t rows = row_at[last + 1], triplets = triplet_at[last + 1];
    into.make_room(rows - rows0, triplets - triplets0);
    map_room_after(into.rows, triplets - triplets0);
    map_room_after(into.cols, triplets - triplets0);
    map_room_after(into.data, triplets - triplets0);
    map_room_after(into.rhs, rows - rows0);
    into.rows.resize(triplets);
    into.cols.resize(triplets);
    into.data.resize(triplets);
    into.rhs.resize(rows);
    const std::int64_t next_row = into.next_row;
    for_parts(last + 1 - k, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = k + begin; j < k + end; ++j) {
        RowBlock& from = chunks[j].state.*sense;
        const auto offset = next_row + static_cast<std::int64_t>(row_at[j] - rows0);
        std::int64_t* to_rows = into.rows.data() + triplet_at[j];
        for (std::size_t t = 0; t < from.rows.size(); ++t) to_rows[t] = from.rows[t] + offset;
        std::copy(from.cols.begin(), from.cols.end(), into.cols.begin() + static_cast<std::ptrdiff_t>(triplet_at[j]));
        std::copy(from.data.begin(), from.data.end(), into.data.begin() + static_cast<std::ptrdiff_t>(triplet_at[j]));
        std::copy(from.rhs.begin(), from.rhs.end(), into.rhs.begin() + static_cast<std::ptrdiff_t>(row_at[j]));
        from = RowBlock();
      }
    });
    into.next_row = next_row + static_cast<std::int64_t>(rows - rows0);
  }
  if (kept < chunks.size()) return chunks[kept].stopped_at;
  return combinations;
}

}  // namespace zarvo::sparse
