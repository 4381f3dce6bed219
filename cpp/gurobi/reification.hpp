// Truth values as 0/1 expressions in the Gurobi script. A comparison whose
// truth is needed as a number becomes a binary variable tied to it both ways
// (the binary is 1 exactly when the comparison holds); a comparison over data
// alone becomes a conditional value that the script works out. An auxiliary
// met inside a sum's generator varies with that generator's loop variables:
// it is a script mapping keyed by them (the scope key), filled by loops
// written before the statement that uses it. Loop variables bound by real
// `for` statements of the script (forall loops, the loops that fill a list
// of comparisons) are never part of a scope: at that point they hold one
// value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "gurobi/side_ranges.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

// One materialised sum of comparisons: the script list of its binaries (a
// mapping of lists keyed by the scope key when it has scope variables), the
// variable holding its length, and the real loops it was written inside.
struct ComparisonSumRecord {
  std::string list_name;
  std::optional<std::string> len_var;   // flat list: one length
  std::optional<std::string> len_name;  // scoped lists: one length per scope key
  std::vector<std::string> scope_vars;
  std::vector<int> loop_context;
};

class Reification {
 public:
  explicit Reification(GurobiCodeGenerator& g) : g_(g) {}

  // The loop variables of enclosing sums' generators that the current point
  // varies over (their names and range texts, outermost first): the open
  // scopes whose variables are current iterators, less `local` and less the
  // variables bound by real loops.
  std::pair<std::vector<std::string>, std::vector<std::string>> active_scope_iterators(
      const Value& current_iterators, const std::vector<std::string>& local = {});
  // "(i,)" for one name, "(i, j)" for several, "()" for none.
  static std::string format_scope_key_expr(const std::vector<std::string>& scope_vars);
  // The list accessor and the length accessor of a record at the current
  // point.
  std::pair<std::string, std::string> comparison_sum_accessors(const ComparisonSumRecord& meta);
  // The accessor of one comparison auxiliary described by `meta`, a mapping
  // with "name" (the auxiliary's name) and "scope_vars" (the loop variables
  // it was declared under; missing, None or empty for a single variable):
  // the name itself, or the name indexed by the scope key, each scope
  // variable written as `current_iterators` maps it (itself where it maps
  // nothing). KeyError without "name".
  static std::string comparison_expr_accessor(const Value& meta, const Value& current_iterators);

  struct ComparisonSides;
  // The lines that tie the declared binary `aux` to the truth of
  // (sides.left op sides.right); the caller writes them at its indentation.
  // With `sides.truths` set both sides are 0/1 truth values, and "==" / "!="
  // between them are written as the rows of their equivalence / exclusive
  // or. `node` is the comparison node: the range of its two sides (widened
  // by `sides.rounding`) gives the M written into the rows (indicator
  // constraints where a side has no finite bound).
  std::vector<std::string> emit_reify_comparison(const Value& node, const ComparisonSides& sides,
                                                 const std::string& op, const std::string& aux,
                                                 const Value& current_iterators);
  // How far apart the two truth values of a comparison are held: `gap`
  // (EPS, or one unit of a whole-valued side whose units are finer), and
  // `band`, the half-width of an equality.
  struct Separation {
    double gap;
    double band;
    // Where "L - R > 0" and "L - R < 0" are read: the gap, moved off the
    // values of L - R where they all lie on one side of 0 (rules::fitted_gap),
    // so that no point of the model falls between a truth value's readings.
    double above;
    double below;
    // Inside loops whose passes fit narrower gaps than the range of every
    // pass does: the script's lookup of the pass's own `above` / `below`.
    std::optional<std::string> above_at, below_at;
    // The script's text of `above`, `below` and `-below`.
    std::string above_text() const { return above_at ? *above_at : number(above); }
    std::string below_text() const { return below_at ? *below_at : number(below); }
    std::string minus_below_text() const { return below_at ? "-" + *below_at : number(-below); }
  };
  static Separation separation_of(const SideRange& d);
  // The separation of L - R (range d) where it is written inside loops: each
  // pass whose own range lies on one side of 0, nearer to it than the gap
  // (a side pinned next to its constant), reads its comparison from its
  // nearest value, through a table of those passes in the script's head.
  // Each pass's range is widened by `rounding`, as `d` is.
  Separation separation_at(const std::string& op, const Value& left, const Value& right, const SideRange& d,
                           double rounding, const Value& current_iterators);
  // The bounds that L - R meets where a truth value reads the comparison as
  // holding and as failing ("==" and "!=": the band and the distance apart),
  // as the script writes them.
  struct Readings {
    std::string holds;
    std::string fails;
  };
  static Readings readings(const std::string& op, const Separation& s);
  // The M that relaxes a row on a difference of range d (both ends finite).
  static double big_m(const SideRange& d);
  // A number as the rows print it ("0" for zero).
  static std::string number(double v);
  // The row tag of an inequality ("ge", "gt", "le", "lt"); null for any other operator.
  static const char* inequality_tag(const std::string& op);
  // The name of a helper binary next to `aux` (an element's brackets dropped).
  static std::string side_name(const std::string& aux, const std::string& suffix);
  // The texts of the two sides of a comparison node; a side that is itself a
  // truth value (a comparison, not, and, or) stands for its
  // 0/1 value. `truths` tells whether both sides are truth values (boolean
  // decision variables and truth literals included). Whole constants that
  // gurobipy would add up in doubles are brought to the right exactly
  // (Expressions::exact_sides); `rounding` is then how far a range of
  // left - right worked out in doubles may lie off.
  struct ComparisonSides {
    std::string left, right;
    bool truths = false;
    double rounding = 0.0;
  };
  ComparisonSides comparison_sides(const Value& node, const Value& current_iterators);
  // The 0/1 number of a truth value used inside arithmetic: a conditional
  // value over data, else the binary tied to it (per value of the enclosing
  // generators' loop variables when there are any).
  std::string truth_number(const Value& node, const Value& current_iterators);
  // Writes the declaration of a helper binary into the script variable
  // `target` (`name[key]` inside a scope); gurobipy names it `name`, so no
  // helper takes gurobipy's default name of a model variable.
  void declare_binary(const std::string& target, const std::string& name);
  // The 0/1 text of a comparison node (parentheses allowed); lines first.
  std::string reify_scoped_comparison(const Value& node, const Value& current_iterators);
  // Whether a subtree names a decision variable (declared "dvar" or
  // "dvar_indexed"), operands of min, max and function calls included.
  bool depends_on_decision_var(const Value& node) const;

  // Whether a node (parentheses allowed) stands for a truth value: and, or,
  // not, a comparison (any of the six operators) or a truth literal.
  static bool is_boolean_expr_node(const Value& node);
  // Whether a node names a decision variable declared boolean.
  bool is_bool_dvar_node(const Value& node) const;
  // The 0/1 text of a truth tree: literals as 1 and 0, comparisons reified,
  // and a binary per not, and, or tied to its operands; lines first, at the
  // current indentation. Any other node (a boolean decision variable among
  // them) is refused.
  std::string boolean_expr_to_binary_expr(const Value& node, const Value& current_iterators,
                                          const std::string& constr_name_prefix);
  // The same tree where it stands as a number in a relation or in arithmetic:
  // a boolean decision variable in it stands for itself.
  std::string truth_tree_value(const Value& node, const Value& current_iterators,
                               const std::string& constr_name_prefix);
  // The 0/1 variable of one side of an implication (a truth tree): a binary
  // "<kind>_b<n>_<prefix>" per literal, comparison, not, and, or, tied to its
  // operands; lines first, at the current indentation. Any other node (a
  // boolean decision variable, a "!=" comparison among them) is refused.
  std::string implication_binary(const Value& node, const Value& current_iterators, const std::string& prefix);
  std::string new_bool_aux(const std::string& kind, const std::string& prefix);
  // A new binary "_<kind>_bool_<n>", declared at the current indentation.
  std::string new_boolean_aux(const std::string& kind, const std::string& constr_name_prefix);
  // The 0/1 value of a truth tree over decision variables used inside an
  // expression: made ahead, per value of the enclosing generators' loop
  // variables when there are any.
  std::string boolean_value(const Value& node, const Value& current_iterators);

  // Writes the headers of loops over `vars` (one header over
  // itertools.product where the ranges are independent and the generator
  // knows them to be few, nested `for` statements otherwise: a range that
  // reads an earlier variable, or members the product would hold all at
  // once), with the filters of enclosing sums after the
  // variable that completes them when `with_filters` is set; raises the
  // indentation and marks the variables as bound by real loops until the
  // returned guard is closed.
  class LoopGuard {
   public:
    LoopGuard(GurobiCodeGenerator& g, const std::vector<std::string>& vars, const std::vector<std::string>& ranges,
              bool with_filters);
    ~LoopGuard();
    LoopGuard(const LoopGuard&) = delete;
    LoopGuard& operator=(const LoopGuard&) = delete;

   private:
    GurobiCodeGenerator& g_;
    int level_;
    std::size_t real_size_;
    std::size_t context_size_;
  };

 private:
  GurobiCodeGenerator& g_;
  mutable int depth_ = 0;  // nesting of the recursive walks, bounded
  std::string truth_tree(const Value& node, const Value& current_iterators, const std::string& constr_name_prefix,
                         bool variables_as_values);
  // Set while the rows of a comparison in an implication's tree are written:
  // the implication's name prefix, which names them.
  const std::string* bind_prefix_ = nullptr;
};

// Whether one range text reads the loop variable `var` (as a whole word).
bool mentions_name(const std::string& text, const std::string& var);

}  // namespace zarvo::gurobi
