// Compiled loop bodies. A forall body or the body of an objective sum is
// evaluated once per combination of its iterators; re-reading the AST for
// every combination (field look-ups by text, an environment mapping per
// combination, a name text and a lookup per term, the recognisers of the
// constraint forms) costs far more than the arithmetic. Here a body is read
// once into a small tree whose loop indices are slots and whose columns are
// positions, and each combination is evaluated on that tree.
//
// The compiled tree gives exactly what the general evaluator gives: the same
// coefficients, constants and float operations in the same order. Shapes it
// does not know are kept as subtrees that the general evaluator evaluates
// (with the combination's environment mapping, made only then). When a
// combination meets a value outside the compiled shapes (a text where a
// number was expected, a column that does not exist), the caller hands that
// combination to the general road, which lowers it or raises its error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/size_limits.hpp"
#include "core/value.hpp"
#include "rules/index_reach.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/state.hpp"
#include "sparse/vars/variables.hpp"

namespace zarvo::sparse {

class SciPyCSCCodeGenerator;

// Coefficients by column, in first-seen order, and a constant part. Forms
// with many columns (a long sum) find a column through an index.
//
// `whole`: the constant comes from whole numbers only (a column adds an
// exact zero), and is then exact in the double while its magnitude stays
// below kExactWhole (2^53; a result that reaches it may have been rounded).
// A whole number or a whole result past that may have lost digits: the
// evaluation stops there (false) and the general evaluator, which keeps
// whole numbers exact in 64 bits, takes the combination.
struct ColumnForm {
  static constexpr double kExactWhole = 9007199254740992.0;  // 2^53

  // Whether a whole number is held exactly here.
  static bool exact_whole(std::int64_t v) { return v < (std::int64_t{1} << 53) && v > -(std::int64_t{1} << 53); }

  std::vector<std::pair<std::int64_t, double>> terms;
  double value = 0.0;
  bool whole = true;

  void clear() {
    terms.clear();
    value = 0.0;
    whole = true;
    index_.clear();
  }
  // Whether the constant is a float, or a whole number held exactly.
  bool whole_fits() const { return !whole || (value < kExactWhole && value > -kExactWhole); }
  // `sign` times the constant `v` (whole or not) added to this constant;
  // false when a whole result may have lost digits.
  bool add_constant(double sign, double v, bool v_whole) {
    whole = (whole || value == 0.0) && (v_whole || v == 0.0);
    value += sign * v;
    return whole_fits();
  }
  bool add_constant(double sign, const ColumnForm& other) { return add_constant(sign, other.value, other.whole); }
  // The constant added to (or, with `subtract`, taken from) an exact sum.
  void add_value_to(ExactSum& sum, bool subtract) const {
    if (whole) sum.add(Value::integer(static_cast<std::int64_t>(value)), subtract);
    else sum.add_real(subtract ? -value : value);
  }
  // The terms replaced by `other`'s.
  void assign_terms(const ColumnForm& other) {
    terms = other.terms;
    index_.clear();
  }
  // Adds `v` to the entry of `col` (a new entry starts at 0.0, at the end).
  void add(std::int64_t col, double v) {
    if (terms.size() < kIndexFrom) {
      for (auto& t : terms)
        if (t.first == col) {
          t.second += v;
          return;
        }
    } else {
      if (index_.size() < terms.size())
        for (std::size_t k = index_.size(); k < terms.size(); ++k) index_.emplace(terms[k].first, k);
      if (auto it = index_.find(col); it != index_.end()) {
        terms[it->second].second += v;
        return;
      }
    }
    terms.emplace_back(col, 0.0 + v);
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  std::unordered_map<std::int64_t, std::size_t> index_;
};

// The iterator values of one combination, by slot: the enclosing
// environment's names first, then the iterators; after them the slots of
// the iterators of sums inside the bodies, bound while a sum runs.
class LoopFrame {
 public:
  LoopFrame(std::vector<Value> names, std::vector<Value> values)
      : names_(std::move(names)), slots(std::move(values)) {}
  const std::vector<Value>& names() const { return names_; }
  // The environment mapping of the current combination (with the iterators
  // of the running sum), made on first use.
  const Value& env();
  void changed() {
    if (!env_.is_none()) env_ = Value();
  }
  // The iterators of a sum join the environment until unbound.
  void bind(const std::vector<Value>& names, const std::vector<std::size_t>& at) {
    for (std::size_t k = 0; k < names.size(); ++k) inner_.emplace_back(names[k], at[k]);
    env_ = Value();
  }
  void unbind(std::size_t count) {
    inner_.resize(inner_.size() - count);
    env_ = Value();
  }

 private:
  std::vector<Value> names_;
  std::vector<std::pair<Value, std::size_t>> inner_;
  Value env_;

 public:
  std::vector<Value> slots;
  std::string name_buffer;
};

class CompiledExpr {
 public:
  struct Dim {
    int slot = -1;            // a loop value (plus `shift` when `shifted`: i + 1, t - 1), or
    Value value;              // a constant index value
    bool shifted = false;
    std::int64_t shift = 0;
    // The index value of this dimension in frame `f`; false when a shifted
    // loop value is no integer or the sum does not fit (the general road
    // decides then).
    bool at(const LoopFrame& f, Value& out) const;
    // The index as a whole number, read in place: 1 with `out` set, 0 when
    // the index value spells no whole number, -1 where at() fails.
    int whole_at(const LoopFrame& f, std::int64_t& out) const;
  };
  struct Node {
    // Sum: a sum of a constraint side; SumChain: "+" or "-" with a sum
    // operand on a constraint side, its two operands expanded apart.
    // ParamAt: an element of an array parameter held as nested lists.
    enum Kind { Num, Slot, Col, IdxVar, Neg, Chain, Mul, Paren, General, Sum, SumChain, ParamAt } kind = Num;
    double num = 0.0;
    bool whole = false;           // Num: a whole number (exact in `num`)
    int slot = -1;
    std::int64_t col = -1;
    std::string prefix;           // IdxVar: "name_"
    std::vector<Dim> dims;        // IdxVar, ParamAt
    std::vector<std::int64_t> starts;  // ParamAt: the first index of each dimension
    std::size_t columns = 0;           // ParamAt: the column count it was compiled at
    mutable std::int64_t last_col = -1;  // IdxVar: the column found last
    const SparseState::ColumnGrid* grid = nullptr;  // IdxVar: the array's grid, if any
    std::vector<int> kids;        // Neg, Mul, Paren, SumChain: operands; Chain: spine, then the right
                                  // operands; Sum: the body
    std::vector<bool> subtract;   // Chain, SumChain: per right operand
    Value node;                   // General: the AST node; ParamAt: the data
    // Sum: the iterators' names, slots and domains.
    std::vector<Value> names;
    std::vector<std::size_t> at;
    std::vector<LoopMembers> domains;
  };

  // nullptr when `expr` holds a node that compiled bodies leave to the
  // general road (a comparison, a boolean or implication node, a sum other
  // than one over fixed domains on a constraint side, unfiltered or with a
  // filter that narrowing its domains decides).
  // `side`: `expr` is a constraint side (folded), else an evaluated body.
  static std::unique_ptr<CompiledExpr> compile(SciPyCSCCodeGenerator& gen, const Value& expr,
                                               const std::vector<Value>& slot_names, bool side);
  // Slots a frame needs for this expression.
  std::size_t slot_count() const { return slot_count_; }

  // Evaluator semantics: the whole expression into `out` (cleared first).
  bool eval(LoopFrame& f, ColumnForm& out) const { return eval_at(root_, f, out); }
  // Constraint-side semantics: sign times the expression added into `out`,
  // constants into out.value.
  bool fold(LoopFrame& f, double sign, ColumnForm& out) const { return fold_at(root_, f, sign, out); }

  // Whether a worker thread may evaluate this expression: no subtree left
  // to the general evaluator, and every indexed variable has a grid to find
  // its columns by position.
  bool parallel_safe() const;
  // A copy with its own scratch state for one worker thread. The copy finds
  // columns by position only: a combination whose column would be looked up
  // by its name (the name tables are not safe to share) is not evaluated
  // (false), and the caller hands it back to the sequential loop.
  std::unique_ptr<CompiledExpr> worker_copy() const;

 private:
  explicit CompiledExpr(SciPyCSCCodeGenerator& gen) : gen_(gen) {}
  CompiledExpr(const CompiledExpr&) = default;
  int build(const Value& expr, const std::vector<Value>& slot_names, int depth, bool fold);
  int build_sum(const Value& expr, const std::vector<Value>& slot_names, int depth);
  // Marks the compilation failed (the expression stays on the general road).
  int fail() {
    failed_ = true;
    return -1;
  }
  int add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }
  bool eval_at(int k, LoopFrame& f, ColumnForm& out) const;
  bool fold_at(int k, LoopFrame& f, double sign, ColumnForm& out) const;
  bool column(const Node& n, LoopFrame& f, std::int64_t& col) const;
  bool run_sum(int k, LoopFrame& f, double sign, ColumnForm& out) const;
  int param_at(const Value& e, const Value& decl, const std::vector<Value>& names);
  bool param_value(const Node& n, LoopFrame& f, ColumnForm& out) const;

  SciPyCSCCodeGenerator& gen_;
  std::vector<Node> nodes_;
  int root_ = -1;
  bool failed_ = false;
  bool positional_only_ = false;  // a worker's copy (see worker_copy)
  std::size_t slot_count_ = 0;
  // Per-node working forms: a node is never evaluated twice at once.
  mutable std::vector<ColumnForm> scratch_;
  mutable std::vector<ColumnForm> fold_scratch_;
};

// A loop-size error met while the domains of a forall block were made, thrown
// again under the block's name (the error of one range too long, which names
// that range, is thrown as it is).
[[noreturn]] void rethrow_for_forall(const LoopSizeError& error, const Value& forall);

// The combinations of a list of iterators when no iterator's domain depends
// on another iterator or on the enclosing environment: the domains are
// computed once, as the general expansion would compute them, and walked as
// nested loops (first iterator outermost). nullopt when the iterators do not
// qualify (the caller then expands them the general way).
class LoopNest {
 public:
  // `kind` names the loop in the error of one with more members than a
  // loop can have ("The sum over (i in R)").
  static std::optional<LoopNest> make(SciPyCSCCodeGenerator& gen, const Value& iterators, const Value& outer_env,
                                      const char* kind = "loop");
  // The iterators' names and domains when no domain can depend on another
  // iterator or on `env_names` (the domains computed under `env`).
  static bool fixed_domains(SciPyCSCCodeGenerator& gen, const Value& iterators, const std::vector<Value>& env_names,
                            const Value& env, std::vector<Value>& names, std::vector<LoopMembers>& domains);

  // The domains narrowed to the members that `filter` keeps under the
  // enclosing environment `outer_env` (see narrow_domains_by_filter); true
  // when the filter is then decided for every combination that run() walks.
  bool narrow(SciPyCSCCodeGenerator& gen, const Value& filter, const Value& outer_env);

  // The same nest under another enclosing environment with the same names
  // in the same order (the domains do not depend on it); false when the
  // names differ.
  bool rebind(const Value& outer_env);
  // A frame holding the enclosing environment's values; the iterator slots
  // are filled by run().
  LoopFrame frame() const;
  const std::vector<Value>& slot_names() const { return slot_names_; }
  // The number of combinations, held at UINT64_MAX when it does not fit.
  std::uint64_t members() const;
  // The iterators' names with their domains, when every domain is a range
  // of consecutive whole numbers walked upwards.
  std::optional<std::vector<std::pair<Value, rules::WholeRange>>> whole_ranges() const;
  // The number of combinations (saturating).
  std::size_t combinations() const {
    std::size_t n = 1;
    for (const auto& d : domains_) n = d.empty() ? 0 : (n > (std::size_t{1} << 40) / d.size() ? n : n * d.size());
    return n;
  }

  // Calls `body(frame)` for the combinations from..to-1 (numbered in the
  // order run() takes them) until it returns false. to <= combinations().
  template <class Body>
  void run_range(LoopFrame& f, std::size_t from, std::size_t to, Body&& body) const {
    if (from >= to) return;
    const std::size_t n = domains_.size();
    std::vector<std::size_t> at(n, 0);
    std::size_t rest = from;
    for (std::size_t k = n; k-- > 0;) {
      at[k] = rest % domains_[k].size();
      rest /= domains_[k].size();
    }
    for (std::size_t k = 0; k < n; ++k) f.slots[iterator_slots_[k]] = domains_[k][at[k]];
    for (std::size_t i = from;;) {
      f.changed();
      if (!body(f) || ++i == to) return;
      std::size_t k = n;
      while (k > 0) {
        --k;
        if (++at[k] < domains_[k].size()) {
          f.slots[iterator_slots_[k]] = domains_[k][at[k]];
          break;
        }
        at[k] = 0;
        f.slots[iterator_slots_[k]] = domains_[k][0];
      }
    }
  }

  // Calls `body(frame)` for every combination, in order.
  template <class Body>
  void run(LoopFrame& f, Body&& body) const {
    run_range(f, 0, static_cast<std::size_t>(members()), [&](LoopFrame& g) {
      body(g);
      return true;
    });
  }

 private:
  std::vector<Value> slot_names_;
  std::vector<Value> outer_values_;
  std::vector<std::size_t> iterator_slots_;
  std::vector<LoopMembers> domains_;
};

}  // namespace zarvo::sparse
