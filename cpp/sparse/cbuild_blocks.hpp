// Building blocks of the constraint build and its dispatcher: the row
// appenders that keep one row numbering, the recorded-bound tightening, the
// node predicates and unwrappers, the literal tests of the recognisers, and
// the bridges through which the dispatcher reaches the truth-variable
// builders.
//
// Row numbering: in each block of the row store, rows are numbered 0, 1, 2,
// ... in append order, and a row's number is the position of its right-hand
// side. The build keeps its own counters (eq_row_idx, ub_row_idx) for the rows
// the dispatcher writes by hand; every append through the store copies them
// into the store first and back afterwards, also when the append fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/bounds.hpp"
#include "sparse/rows.hpp"
#include "sparse/truth.hpp"

namespace zarvo::sparse {

// ------------------------------------------------------------ row appenders

class BuildRows {
 public:
  explicit BuildRows(ConstraintBuildState& state) : state_(state) {}

  // Dense rows (position = column); a shorter row covers the first columns.
  void append_eq_row(const std::vector<double>& row, double rhs);
  // row . x <= rhs; a caller with a >= relation passes the negated row.
  void append_ub_row(const std::vector<double>& row, double rhs);
  // A row written by hand from (column, coefficient) entries: entries of
  // absolute value above 1e-12 are stored under the build's counter, which
  // then advances; the store's counter is left alone.
  void append_by_hand(const char* sense, const SparseEntries& entries, double rhs);

  // Runs `f` with the store's counters set from the build's and copies them
  // back afterwards, also when `f` throws: rows that a failed call stored
  // keep their numbers and the next row follows them.
  template <class F>
  decltype(auto) synced(F&& f) {
    state_.eq.next_row = eq_row_idx;
    state_.ub.next_row = ub_row_idx;
    struct Back {
      BuildRows& r;
      ~Back() {
        r.eq_row_idx = r.state_.eq.next_row;
        r.ub_row_idx = r.state_.ub.next_row;
      }
    } back{*this};
    return f();
  }

  // Copies the build's counters into the store (before finalising).
  void flush() {
    state_.eq.next_row = eq_row_idx;
    state_.ub.next_row = ub_row_idx;
  }

  ConstraintBuildState& state() { return state_; }

  std::int64_t eq_row_idx = 0;
  std::int64_t ub_row_idx = 0;

 private:
  ConstraintBuildState& state_;
};

// -------------------------------------------------- recorded-bound tightening

// Lower bounds only grow, upper bounds only shrink (a tie keeps the value).
void tighten_lower_bound(SparseState& gen, const std::string& symbol, double val);
void tighten_upper_bound(SparseState& gen, const std::string& symbol, double val);
// Both bounds at `val`; an empty recorded interval is not checked here.
void tighten_bounds(SparseState& gen, const std::string& symbol, double val);
// Column of a variable node under `env`: indexed names through the column
// naming (the bare array name when no column matches), others by "value".
std::string var_name(EvalServices& eval, const Value& node, const Value& env);
// Constant interval of a linear expression; never fails ((None, None) then).
Interval bounds_expr(Bounds& bounds, const Value& expr);

// ---------------------------------------------- node predicates and unwrappers

namespace cbuild {

bool is_num(const Value& n);                  // a "number" node
bool is_one(const Value& n);                  // a "number" node equal to 1
bool is_number_01(const Value& node);         // a "number" node equal to 0 or 1
bool is_number_literal(const Value& node, std::initializer_list<double> vals);
bool is_bool_lit(const Value& node);          // a "boolean_literal" node
bool is_var(const Value& n);                  // "name" or "indexed_name"
bool is_and_or(const Value& node);            // "and" or "or"
// The variable of a constraint "v == 1" or "1 == v", else None.
Value is_var_eq_one(const Value& cnode);
// Every enclosing "parenthesized_expression" removed (None when one lacks
// its expression).
Value unwrap_paren(const Value& n);
// Operands of the chain of `op_type` nodes rooted at `op_node`, left to right;
// KeyError when a node of that kind lacks "left" or "right".
std::vector<Value> flatten(const Value& op_node, const std::string& op_type);

// Literal tests of the recognisers.
bool is_num01(const Value& x);
bool is_true(const Value& x);                 // the literal true itself
bool is_composite_boolean(const Value& expr_node);
bool is_atomic_bool(const Value& node);       // constraint "v == 0/1"

}  // namespace cbuild

// ------------------------------------------------------------ context bridges

// The dispatcher's way to the truth-variable builders: the build's one
// context, with the row counters kept in step.
class TruthBridge {
 public:
  TruthBridge(BuildRows& rows, TruthVars& truth, ConstraintBuildContext& ctx)
      : rows_(rows), truth_(truth), ctx_(ctx) {}

  std::string comparison_truth_var(const Value& node, const Value& env);
  std::string bool_expr_var(const Value& node, const Value& env);
  // The truth column of `node`, or nullopt when the builder fails.
  std::optional<std::string> try_expr(const Value& node, const Value& env);

  ConstraintBuildContext& context() { return ctx_; }

 private:
  BuildRows& rows_;
  TruthVars& truth_;
  ConstraintBuildContext& ctx_;
};

}  // namespace zarvo::sparse
