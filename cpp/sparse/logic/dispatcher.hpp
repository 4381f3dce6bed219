// The constraint lowering dispatcher: handle_constraint lowers one
// constraint node under an environment of iterator values into rows, 0/1
// columns, recorded bounds, or further handle_constraint calls on expanded
// or rewritten nodes.
//
// The constraint forms are tried in one fixed order. Each form is a function
// over the call (ConstraintCall) that answers Done when it has lowered the
// node, or Next to pass it on; a form that must refuse a node raises a
// SemanticError. The order lives in two tables in dispatcher.cpp: the early
// forms tried for every node, and the forms of the "constraint" branch.
// A new form is one function declared below and one table entry. Forms not
// built yet are placeholders in forms_pending.cpp that pass the node on (an
// implication is refused there); each moves to its own file when built.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "opl/plain_rows.hpp"
#include "sparse/rows/compiled_filter.hpp"
#include "sparse/rows/compiled_loops.hpp"
#include "sparse/rows/constraint_build.hpp"

namespace zarvo::sparse {

// The state of one handle_constraint call that its forms share. `left`,
// `right` and `op_sym_top` are read at the top of the "constraint" branch;
// a form may replace them for the forms after it.
struct ConstraintCall {
  const Value& constr;
  const Value& env;
  Value left;
  Value right;
  Value op_sym_top;
};

enum class FormOutcome { Next, Done };

class Dispatcher;
using ConstraintForm = FormOutcome (*)(Dispatcher&, ConstraintCall&);
class CompiledRow;

class Dispatcher {
 public:
  explicit Dispatcher(ConstraintBuild& build) : build(build), gen(build.gen) {}

  // Lowers one constraint node; `env` is a mapping of iterator values and is
  // never changed.
  void handle_constraint(const Value& constr, const Value& env);
  // Lowers one constraint of the model's top level (no loop values): a
  // comparison of two chains of numbers, columns and number * column
  // products (c1: 3*x[17] + 2*x[9071] - y <= 5) is folded straight into the
  // row store, as a forall block's compiled row folds it, without the walk
  // through the forms; anything else goes through handle_constraint.
  void handle_top_level(const Value& constr);
  // Lowers row `k` of the rows the parser kept as numbers: folded as
  // handle_top_level folds the same row's nodes, or its nodes through
  // handle_constraint when the fold declines it.
  void handle_stored_row(const opl::PlainRowStore& store, std::size_t k);

  ConstraintBuild& build;
  SciPyCSCCodeGenerator& gen;

 private:
  void handle_forall(const Value& constr, const Value& env);
  struct CompiledBlock;
  // The rows of the first combinations of a block whose children are all
  // compiled rows safe for worker threads, built on `threads` threads over
  // contiguous chunks and appended in order; returns the first combination
  // not built (`combinations` when all were).
  std::size_t rows_in_parallel(const CompiledBlock& block, std::size_t combinations, unsigned threads);
  void tick();
  int depth_ = 0;
  // Top-level rows whose sides are chains of numbers, columns and products of
  // a number and a column, folded as CompiledExpr folds them (see
  // handle_top_level); the array met last and its grid, and working forms.
  struct PlainRows {
    const void* name = nullptr;  // the array name's shared text
    const SparseState::ColumnGrid* grid = nullptr;  // its grid; nullptr: not taken here
    ColumnForm lhs, rhs;
    SparseEntries row;
  };
  PlainRows plain_;
  std::vector<std::pair<const Value*, bool>> plain_rights_;
  bool plain_row(const Value& constr);
  bool plain_side(const Value& side, ColumnForm& out);
  bool plain_term(const Value& node, double sign, ColumnForm& out);
  bool plain_column(const Value& node, std::int64_t& col);
  const SparseState::ColumnGrid* array_grid(const Value& name);
  bool write_plain_row(char op);
  // The stored rows' variables, resolved once per store.
  struct StoredVar {
    bool resolved = false;
    std::int64_t column = -1;  // a scalar's column
    const SparseState::ColumnGrid* grid = nullptr;  // an array's grid
  };
  struct {
    const opl::PlainRowStore* store = nullptr;
    std::vector<StoredVar> vars;
  } stored_;
  bool stored_row(const opl::PlainRowStore& store, std::size_t k);
  bool stored_column(const opl::PlainRowStore& store, const opl::PlainRowStore::Term& term, std::int64_t& col);
  // The compiled children of each forall block met, by the block's node
  // (a block nested in another one is compiled once, not once per outer
  // combination); valid for the slot names they were compiled for.
  struct CompiledBlock {
    Value node;  // pinned, so that its identity stays unique
    std::unique_ptr<LoopNest> nest;
    std::vector<Value> slot_names;
    std::vector<std::unique_ptr<CompiledRow>> rows;
    bool any = false;
    // The filter decided by the narrowed domains of `nest`: not read again.
    bool filter_decided = false;
    // Any other filter's compiled tree, if it has one.
    std::unique_ptr<CompiledFilter> filter_test;
    ~CompiledBlock();
  };
  std::unordered_map<const void*, std::unique_ptr<CompiledBlock>> compiled_blocks_;
};

// --- the forms, in dispatch order ---------------------------------------------
// Early forms (every node).
FormOutcome form_bool_tree_vs_constant(Dispatcher&, ConstraintCall&);   // boolean tree against a constant
FormOutcome form_bool_diseq_and_bounds(Dispatcher&, ConstraintCall&);   // disequality truth var; recorded bounds
FormOutcome form_implies_as_value(Dispatcher&, ConstraintCall&);        // an "implies" node compared with a constant
FormOutcome form_implications(Dispatcher&, ConstraintCall&);            // "implication_constraint" nodes
// The "constraint" branch.
FormOutcome form_weighted_bool_sum_early(Dispatcher&, ConstraintCall&);
FormOutcome form_sums_of_comparisons(Dispatcher&, ConstraintCall&);
FormOutcome form_rewrite_in_place(Dispatcher&, ConstraintCall&);
FormOutcome form_disequalities(Dispatcher&, ConstraintCall&);
FormOutcome form_bool_var_eq_expr(Dispatcher&, ConstraintCall&);
FormOutcome form_bool_sums_and_trees(Dispatcher&, ConstraintCall&);
FormOutcome form_bool_dvar_relation(Dispatcher&, ConstraintCall&);
FormOutcome form_late_weighted_sums_and_counts(Dispatcher&, ConstraintCall&);
FormOutcome form_var_eq_count(Dispatcher&, ConstraintCall&);
FormOutcome form_and_or_literals_vs_value(Dispatcher&, ConstraintCall&);
FormOutcome form_and_or_linear(Dispatcher&, ConstraintCall&);           // conjunctions and disjunctions
FormOutcome form_general_linear_row(Dispatcher&, ConstraintCall&);      // always Done

// Hands every piece of a conjunction of linear comparisons to the
// dispatcher as a constraint of its own.
void emit_conj(Dispatcher& d, const Value& node, const Value& env);

}  // namespace zarvo::sparse
