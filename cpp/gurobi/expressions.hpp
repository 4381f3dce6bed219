// Expression translation of the Gurobi back end: an Expression node becomes
// the text of a gurobipy expression. Names become the script variables that
// hold them, indexed names read their script variables by key or position,
// sums become `gp.quicksum` generators over the script's ranges and sets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;
struct ComparisonSumRecord;

class Expressions {
 public:
  explicit Expressions(GurobiCodeGenerator& g) : g_(g) {}

  // The text of one node. `current_iterators` maps every loop variable in
  // scope to its script name. With `symbolic` set, names are written without
  // a lookup in the data or the declarations.
  std::string traverse(const Value& expr, const Value& current_iterators, bool symbolic = false);

  // "range(start, end + 1)" of the inline range declared as `name`;
  // SemanticError when there is none.
  std::string emit_range_from_declaration(const std::string& name, const Value& current_iterators, bool symbolic);
  // The script text of a range end. An end that may compute a float (a
  // division or a function of data) is folded here when it reads only data,
  // and written as its int, or refused when it is not whole; one that reads
  // loop variables is checked by the script (`_zv_range_end`). Other ends are
  // written as they are, after the same check where the data decides them.
  std::string range_end(const Value& end, const Value& current_iterators, bool symbolic);
  // The value of an expression of data alone, folded while the script is
  // written: nullopt when it reads a loop variable or anything the data
  // dictionary does not hold as it is. A function of data without a value
  // for the data is a SemanticError.
  std::optional<Value> fold_data(const Value& expr, const Value& current_iterators);
  // The script name of a declared set of that name, or nullopt.
  std::optional<std::string> emit_set_name_if_declared(const std::string& name);
  // The text of an access to one entry of an indexed name.
  std::string expr_indexed_name(const Value& expr, const Value& current_iterators, bool symbolic);
  // The range text of one iterator (`i in ...`) of a forall or a sum.
  std::string iteration_range(const Value& rng, const Value& current_iterators, const char* context);
  std::string set_expression_range(const Value& set, const Value& its, const char* context);

  // While one is alive, a sum over data is written as Python's own `sum`:
  // a condition that the script decides (a filter, the condition of a
  // conditional, a comparison of data used as a value) needs a number there,
  // and a `gp.quicksum` of data is a linear expression, which has no truth
  // value.
  class DataValueScope {
   public:
    explicit DataValueScope(Expressions& e) : e_(e) { ++e_.data_values_; }
    ~DataValueScope() { --e_.data_values_; }
    DataValueScope(const DataValueScope&) = delete;
    DataValueScope& operator=(const DataValueScope&) = delete;

   private:
    Expressions& e_;
  };

  // While one is alive, a sum of data that stands as a term of the row side
  // `side` (in parentheses, negated, added, subtracted, multiplied, divided by
  // a number, or the value of a conditional; not inside any other operation,
  // such as min, max or sqrt, which read numbers) is written as gp.quicksum, a
  // term of the row.
  class RowSideScope {
   public:
    RowSideScope(Expressions& e, const Value& side);
    ~RowSideScope() { e_.row_sums_.swap(kept_); }
    RowSideScope(const RowSideScope&) = delete;
    RowSideScope& operator=(const RowSideScope&) = delete;

   private:
    Expressions& e_;
    std::unordered_set<const void*> kept_;
  };

  // The comparison-sum record made for this very sum node, if any; a
  // translation of the node materialises it first when it has none.
  std::shared_ptr<ComparisonSumRecord> comparison_sum_record(const Value& sum_node);

  // The text of one side of "==" or "!=": a tuple_literal node as a Python
  // tuple "(a, b)" ("(a,)" for one element), an element of a tuple array as
  // the tuple of its fields, any other node as `traverse` writes it.
  std::string equality_side(const Value& side, const Value& its, bool symbolic);
  // The fields of the tuple type when `node` (parentheses allowed) reads one
  // element of a tuple array whose type is known; nullptr otherwise.
  const Value* tuple_array_fields(const Value& node);
  // The text of the chain a + b - c ... whose top link is `e`, each operand
  // written by `side`: flat in one parenthesis, or a long one as a call of
  // the script's _zv_chain.
  std::string add_chain_text(const Value& e, const std::function<std::string(const Value&)>& side);
  std::string tuple_text(const Value& node, const Value& its, bool symbolic);

  // gurobipy holds a linear expression's constant as a double, which from
  // 2^53 on no longer holds every whole number. The terms of a row
  // (left - right) or of the objective, split at their additions,
  // subtractions, negations and brackets, and a sum over columns split into
  // its sum of the terms on columns and its sum of the rest: the terms on
  // decision variables, the terms the script works out as Python numbers
  // (those that read a loop variable, where Python adds whole numbers
  // exactly, and sums of data not worked out here), and the whole terms of
  // data added up here exactly.
  struct ExactTerms {
    std::vector<std::pair<Value, bool>> columns;  // (term, negated)
    std::vector<std::pair<Value, bool>> values;   // (term, negated)
    __int128 constant = 0;
    // The sum of the magnitudes the terms other than columns may take (past
    // 2^53 where it is not known), each term of a sum counted once a member.
    __int128 magnitude = 0;
    // Whether gurobipy, adding those terms in doubles, could round.
    bool past_doubles() const { return magnitude > kExactWhole; }
    // Whether only columns stand here (no other term, or only zeros).
    bool columns_alone() const { return values.empty() && magnitude == 0; }
    // Whether the magnitudes of the value terms are counted (a walk of the
    // loops where their parts do not bound them); without, only the data's.
    bool size_values = true;
    static constexpr __int128 kExactWhole = __int128{1} << 53;
  };
  // Adds the terms of `side` (each negated when `negated`) to `out`; false
  // when a term of data is not a whole number known now, or a term is a
  // truth value.
  bool exact_terms(const Value& side, const Value& its, bool negated, ExactTerms& out);
  // One term of such a chain: a column term, a value of the loops, or data.
  bool exact_term(const Value& side, const Value& its, bool negated, ExactTerms& out);
  // "(a) + (b) - (c)" of the terms (at least one), each written by
  // `traverse`.
  std::string terms_text(const std::vector<std::pair<Value, bool>>& terms, const Value& its);
  // The Python text of the whole constant and the value terms of `terms`,
  // all negated when `negated`: "5 - (i) + (sum(...))".
  std::string values_text(const ExactTerms& terms, const Value& its, bool negated);
  // The constant as a Python int literal.
  static std::string whole_text(__int128 v);
  // The two sides of a comparison (left op right) where gurobipy, adding
  // their whole constants in doubles, could round: the terms on columns
  // against the other terms brought to the right, added up exactly (here,
  // or by the script in Python ints). None where no rounding is possible
  // (a side of columns alone against a side without columns is exact: the
  // other side is one Python number), or the sides cannot be split so.
  struct ExactSides {
    std::string left, right;
    // The sum of the magnitudes of the terms brought to the right.
    __int128 magnitude = 0;
    // How far a range of left - right worked out in doubles may lie off:
    // each term within a unit of 2^-53 of its magnitude, and the sums of
    // them as well.
    double rounding() const;
  };
  std::optional<ExactSides> exact_sides(const Value& left, const Value& right, const Value& its);

  // Whether `node` (parentheses allowed) is a comparison: "binop" or
  // "constraint" with one of ">=", "<=", "==", "!=", ">", "<".
  static bool is_comparison_node(const Value& node);
  // The operator text of a binop from the fixed table (a model text is never
  // pasted as code); ValueError for any other.
  static std::string operator_text(const Value& op);

  // The printed form of a number as script text (non-finite numbers as
  // float('inf'), float('-inf'), float('nan')).
  static std::string number_text(const Value& v);

 private:
  std::string expr_number(const Value& e);
  std::string expr_name(const Value& e, const Value& its, bool symbolic);
  std::string expr_binop(const Value& e, const Value& its, bool symbolic);
  std::string expr_sum(const Value& e, const Value& its, bool symbolic);
  std::string expr_field_access(const Value& e, const Value& its, bool symbolic);
  std::string expr_conditional(const Value& e, const Value& its, bool symbolic);
  std::string expr_funcall(const Value& e, const Value& its, bool symbolic);
  std::string expr_min_max(const Value& e, const Value& its, bool symbolic, const char* fn);
  std::string expr_extreme_agg(const Value& e, const Value& its, const char* fn);
  // The generators ` for v in D ... if filter` of a sum-like node over data,
  // and the scope its body is read in.
  std::pair<std::string, Value> data_generators(const Value& e, const Value& its, const char* context);
  // Writes the list of binaries of a sum of comparisons (a mapping of lists
  // keyed by the scope key when the sum varies with enclosing generators)
  // and returns the sum over it.
  std::string materialise_comparison_sum(const Value& e, const Value& comparison,
                                         const std::optional<std::string>& filter_text, const Value& new_its,
                                         const std::vector<std::string>& loop_vars,
                                         const std::vector<std::string>& loop_ranges,
                                         const std::vector<std::string>& scope_vars,
                                         const std::vector<std::string>& scope_ranges,
                                         const std::optional<std::string>& key);
  std::string emit_index_expr(const Value& dim, const Value& its, bool symbolic);
  // A sum over columns with terms of data in its body, split for
  // exact_terms into the sum of its terms on columns and the sum of the
  // rest; false (nothing added) where its body holds no such terms or
  // cannot be split.
  bool split_exact_sum(const Value& sum, const Value& its, bool negated, ExactTerms& out);
  // The largest magnitude a term of data or loop values takes over the
  // loops open around it, counted past 2^53 where it is not known.
  __int128 value_magnitude(const Value& term, const Value& its);

  bool is_tuple_indexed(const Value& decl);

  GurobiCodeGenerator& g_;
  int depth_ = 0;
  int data_values_ = 0;  // DataValueScopes alive
  // The sums of data that are terms of the row side being written (RowSideScope).
  std::unordered_set<const void*> row_sums_;
  // Materialised sums of comparisons by node identity and by structure.
  std::unordered_map<const void*, std::shared_ptr<ComparisonSumRecord>> sum_meta_;
  std::unordered_map<std::string, std::shared_ptr<ComparisonSumRecord>> sum_key_map_;
};

}  // namespace zarvo::gurobi
