// Truth columns. The reformulations are
// checked by enumeration: for every point of a small domain of the model's
// columns, the rows must admit a completion of the auxiliary 0/1 columns,
// and every such completion must give the truth column the truth value of
// the expression at that point.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "opl/model_parser.hpp"
#include "sparse/generator.hpp"
#include "sparse/vars/bounds.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/script_text.hpp"
#include "sparse/state.hpp"
#include "sparse/logic/truth.hpp"
#include "node_builder.hpp"

using zarvo::NullLogSink;
using zarvo::SemanticError;
using zarvo::Value;
using namespace zarvo::sparse;
using zarvo::sparse::testing::node;

namespace {

// ------------------------------------------------------------------ nodes

Value S(const char* s) { return Value::str(s); }
Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::real(d); }

Value num(Value v) { return node({{"type", S("number")}, {"value", v}}); }
Value num(std::int64_t v) { return num(I(v)); }
// The optional sem_type mark tells a boolean column reference from a numeric name. The equality
// recogniser tests pass marked names such as name("b", true), while operands of numeric
// comparisons are left unmarked.
Value name(const char* n, bool boolean = false) {
  if (boolean) return node({{"type", S("name")}, {"value", S(n)}, {"sem_type", S("boolean")}});
  return node({{"type", S("name")}, {"value", S(n)}});
}
// x[i] with one index: a bound iterator name or a literal number.
Value idx(const char* array, Value index, bool boolean = false) {
  // A bound index stores its text under both "name" and "value" because the two readers in
  // TestEval differ: multi_indexed_var_name looks up "name" in the environment, while
  // eval_index_expr reads "value". Dropping either key would break one of them. A literal index
  // carries its number under "value" alone.
  Value dim = index.is_str() ? node({{"type", S("name")}, {"name", index}, {"value", index}})
                             : node({{"type", S("number_literal_index")}, {"value", index}});
  Value n = node({{"type", S("indexed_name")}, {"name", S(array)}, {"dimensions", Value::list_of({dim})}});
  if (boolean) n.as_dict().set("sem_type", S("boolean"));
  return n;
}
Value paren(Value e) { return node({{"type", S("parenthesized_expression")}, {"expression", e}}); }
Value arith(const char* op, Value l, Value r) { return node({{"type", S("binop")}, {"op", S(op)}, {"left", l}, {"right", r}}); }
// Differs from arith by the boolean sem_type alone. That mark matters: comparison_truth_var
// refuses arith("<=", ...) as unsupported, as ComparisonErrors checks, although operator and
// operands are the same.
Value cmp(const char* op, Value l, Value r) {
  return node({{"type", S("binop")}, {"op", S(op)}, {"left", l}, {"right", r}, {"sem_type", S("boolean")}});
}
// An atom is a "constraint" node, not a "binop": atomic_bool_var accepts atom(b, 1) but throws on
// cmp("==", b, 1). The literal is meant to be 0 or 1; the atom tests use 2 to provoke the error.
Value atom(Value var, std::int64_t v) {
  return node({{"type", S("constraint")}, {"op", S("==")}, {"left", var}, {"right", num(v)}});
}
Value bnot(Value v) { return node({{"type", S("not")}, {"value", v}, {"sem_type", S("boolean")}}); }
Value band(Value l, Value r) { return node({{"type", S("and")}, {"left", l}, {"right", r}, {"sem_type", S("boolean")}}); }
Value bor(Value l, Value r) { return node({{"type", S("or")}, {"left", l}, {"right", r}, {"sem_type", S("boolean")}}); }
Value implies(Value l, Value r) { return node({{"type", S("implies")}, {"left", l}, {"right", r}, {"sem_type", S("boolean")}}); }
// Both ends are inclusive and are stored as number nodes, which iterate_iterators_dynamic reads
// directly without evaluating them. A range with lo above hi, such as 1..0, is valid and yields no
// bindings.
Value range_iter(const char* it, std::int64_t lo, std::int64_t hi) {
  return node({{"iterator", S(it)},
               {"range", node({{"type", S("range_specifier")}, {"start", num(lo)}, {"end", num(hi)}})}});
}
Value sum(Value iterators, Value body, Value filter = Value()) {
  Value s = node({{"type", S("sum")}, {"iterators", iterators}, {"expression", body}});
  if (!filter.is_none()) s.as_dict().set("index_constraint", filter);
  return s;
}
Value env_of(std::initializer_list<std::pair<std::string_view, Value>> b) { return node(b); }

// ------------------------------------------------------- evaluation stand-in

// Linear forms over the columns of the state, parameters from `data`, and
// iterator bindings; enough of the evaluator for the truth builders.
class TestEval : public EvalServices {
 public:
  // The state is held by reference, so a test that assigns a fresh SparseState to the fixture's
  // gen changes what this evaluator sees without rebuilding it. The state must outlive the
  // evaluator.
  TestEval(SparseState& gen, Value data) : gen_(gen), data_(std::move(data)) {}
  void set_data(Value data) { data_ = std::move(data); }

  // Evaluates recursively to a constant plus coefficients by column name. For x - 2 the left side
  // gives {x: 1.0} with constant 0.0, and the right side lowers the constant to -2.0. Kinds
  // without a branch, such as "sum", end in the throw at the bottom, and the test of sums with
  // other counts relies on that.
  LinearForm eval_expr(const Value& e, const Value& env) override {
    const std::string t = e.get("type") ? e.get("type")->as_str() : "";
    if (t == "number") return LinearForm(*e.get("value"));
    if (t == "boolean_literal") return LinearForm(*e.get("value"));
    // The content of the node is ignored: a fixed pair is enough to hand the builder a constant
    // that is not a number, which the error test needs.
    if (t == "tuple_literal") return LinearForm(Value::tuple_of({I(1), I(2)}));
    if (t == "string_literal") return LinearForm(*e.get("value"));
    if (t == "parenthesized_expression") return eval_expr(*e.get("expression"), env);
    if (t == "name") {
      // Lookup order matters: an iterator binding hides a column of the same name, and a column
      // hides a data entry. With i bound to 2 the name i is the constant 2; a name found in none
      // of the three places raises SemanticError.
      const Value n = *e.get("value");
      if (env.is_dict())
        if (const Value* b = env.as_dict().find(n)) return LinearForm(*b);
      if (gen_.var_indices.contains(n.as_str())) {
        LinearForm f(F(0.0));
        f.coeffs.add(n.as_str(), 1.0);
        return f;
      }
      if (const Value* d = data_.as_dict().find(n)) return LinearForm(*d);
      throw SemanticError("unknown name " + n.as_str());
    }
    if (t == "indexed_name") {
      // multi_indexed_var_name falls back to the bare array name when the indexed column does not
      // exist, so the test below fails for a parameter such as p[i] and control goes on to the
      // data lookup.
      const std::string col = multi_indexed_var_name(e, env, true);
      if (gen_.var_indices.contains(col)) {
        LinearForm f(F(0.0));
        f.coeffs.add(col, 1.0);
        return f;
      }
      // Walks the nested dictionaries one dimension at a time, using the evaluated index as key.
      // With p = {1: 5, 2: 5, 3: 7} and i bound to 3, p[i] gives 7. A missing name or index is
      // left to fail in at().
      Value v = data_.as_dict().at(*e.get("name"));
      for (const Value& d : e.get("dimensions")->items()) v = v.as_dict().at(eval_index_expr(d, env));
      return LinearForm(v);
    }
    if (t == "binop") {
      LinearForm l = eval_expr(*e.get("left"), env), r = eval_expr(*e.get("right"), env);
      const std::string op = e.get("op")->as_str();
      if (op == "+" || op == "-") {
        const double s = op == "+" ? 1.0 : -1.0;
        for (const auto& [n, a] : r.coeffs.items()) l.coeffs.add(n, s * a);
        l.value = F(l.value.to_double() + s * r.value.to_double());
        return l;
      }
      if (op == "*") {
        // The constant factor is moved to the left so that one scaling step serves both orders: x
        // * 3 becomes 3 * x, with k = 3 and coefficient 3.0 on x. At most one factor may contain
        // columns, since the coefficients of l are not read after the swap.
        if (!l.coeffs.empty()) std::swap(l, r);
        const double k = l.value.to_double();
        r.coeffs.scale(k);
        r.value = F(r.value.to_double() * k);
        return r;
      }
      if (op == "==") return LinearForm(Value::boolean(l.value == r.value));
    }
    throw SemanticError("test evaluator cannot evaluate " + zarvo::py_repr(e));
  }
  // An index name without a binding evaluates to its own text instead of raising an error. This
  // differs from multi_indexed_var_name, which looks the name up with at() when it has a
  // dictionary environment.
  Value eval_index_expr(const Value& d, const Value& env) override {
    const std::string t = d.get("type")->as_str();
    if (t == "name") {
      const Value n = *d.get("value");
      if (env.is_dict())
        if (const Value* b = env.as_dict().find(n)) return *b;
      return n;
    }
    return *d.get("value");
  }
  LookupResult lookup_var_or_param(const std::string&, const Value&, const Value&) override { return {}; }
  std::optional<std::int64_t> resolve_tuple_index_varname(const std::string&) override { return std::nullopt; }
  // Builds the Cartesian product one iterator at a time, with the last iterator varying fastest: i
  // in 1..2 and k in 1..3 give six environments, starting (1,1), (1,2). One empty range empties
  // the whole result. With no iterators the outer environment comes back as the single entry.
  // Ranges are read from literal ends, so they cannot depend on earlier iterators here.
  std::vector<Value> iterate_iterators_dynamic(const Value& iterators, const Value& outer) override {
    std::vector<Value> envs{outer};
    for (const Value& it : iterators.items()) {
      const Value range = *it.get("range");
      const std::int64_t lo = range.get("start")->get("value")->as_int();
      const std::int64_t hi = range.get("end")->get("value")->as_int();
      std::vector<Value> next;
      for (const Value& e : envs)
        for (std::int64_t k = lo; k <= hi; ++k) {
          // A new dictionary is filled entry by entry, so setting k for one combination changes
          // neither the outer environment nor its sibling combinations. An iterator with the name
          // of an outer binding replaces it in the copy.
          Value e2 = Value::dict();
          for (const auto& [a, b] : e.as_dict().items()) e2.as_dict().set(a, b);
          e2.as_dict().set(*it.get("iterator"), I(k));
          next.push_back(e2);
        }
      envs = std::move(next);
    }
    return envs;
  }
  // Composes the column name from the index values, so v[i] with i bound to 2 becomes "v[2]", and
  // two indices are joined by a comma without a space. The spelling must match the registered
  // column names exactly. If there is no such column, the bare array name is returned, which
  // callers can tell from a hit by looking it up again.
  std::string multi_indexed_var_name(const Value& e, const Value& env, bool) override {
    const std::string base = e.get("name")->as_str();
    std::string col = base + "[";
    bool first = true;
    for (const Value& d : e.get("dimensions")->items()) {
      Value v = d.get("type")->as_str() == "number_literal_index" ? *d.get("value")
                                                                  : (env.is_dict() ? env.as_dict().at(*d.get("name")) : Value());
      if (!first) col += ',';
      col += zarvo::py_str(v);
      first = false;
    }
    col += "]";
    return gen_.var_indices.contains(col) ? col : base;
  }

 private:
  SparseState& gen_;
  Value data_;
};

// --------------------------------------------------------------- fixture

struct Domain {
  std::string col;
  std::vector<double> values;
};

// Every row of the store holds at `x` (one value per column).
bool feasible(const ConstraintBuildState& store, const std::vector<double>& x) {
  // A block stores its matrix as parallel arrays of row, column and value. Entries that hit the
  // same row and column add up, as in a sparse triplet matrix, and a row without entries has left
  // side 0. The tolerance of 1e-9 absorbs rounding and is far below 1e-5, the smallest step
  // between the points tested. A store without rows accepts every point.
  auto check = [&](const RowBlock& b, bool eq) {
    std::vector<double> lhs(b.rhs.size(), 0.0);
    for (std::size_t k = 0; k < b.rows.size(); ++k) lhs[b.rows[k]] += b.data[k] * x[b.cols[k]];
    for (std::size_t r = 0; r < b.rhs.size(); ++r)
      if (eq ? std::fabs(lhs[r] - b.rhs[r]) > 1e-9 : lhs[r] > b.rhs[r] + 1e-9) return false;
    return true;
  };
  return check(store.eq, true) && check(store.ub, false);
}

// Columns of the build that are not model columns: the auxiliary 0/1 columns.
std::vector<std::size_t> free_columns(const SparseState& gen, const std::vector<Domain>& model) {
  std::vector<std::size_t> free_cols;
  for (std::size_t k = 0; k < gen.var_names.size(); ++k) {
    bool is_model = false;
    for (const Domain& d : model) is_model |= d.col == gen.var_names[k];
    // A column of the model that the caller leaves out of the domain list also lands here and is
    // then tried at 0 and 1 only, whatever its real bounds are. Callers must therefore list each
    // column whose other values matter.
    if (!is_model) free_cols.push_back(k);
  }
  return free_cols;
}

// For every point of the model columns: the values the truth column takes
// over all feasible 0/1 completions of the other columns.
void expect_exact(const SparseState& gen, const ConstraintBuildState& store, const std::string& result,
                const std::vector<Domain>& model,
                const std::function<bool(const std::map<std::string, double>&)>& truth_of) {
  const std::size_t n = gen.var_names.size();
  const std::vector<std::size_t> free_cols = free_columns(gen, model);
  // The work doubles with each free column: 16 of them already mean 65536 completions for a single
  // point. The assertion ends the check before the loop when a reformulation makes more columns
  // than that.
  ASSERT_LE(free_cols.size(), 16u);
  // The result must already be a registered column, since the lookup is dereferenced unchecked. It
  // must not be listed in the model either: it has to be among the free columns, so that both of
  // its values are tried.
  const std::size_t res = static_cast<std::size_t>(*gen.var_indices.find(result));
  std::vector<std::size_t> pos(model.size(), 0);
  while (true) {
    std::vector<double> x(n, 0.0);
    std::map<std::string, double> point;
    for (std::size_t m = 0; m < model.size(); ++m) {
      x[static_cast<std::size_t>(*gen.var_indices.find(model[m].col))] = model[m].values[pos[m]];
      point[model[m].col] = model[m].values[pos[m]];
    }
    std::set<double> seen;
    // Bit b of the mask is the value of free column b, so counting the mask up visits each 0/1
    // combination once. Without free columns the bound is 1 and the point itself is tested once.
    for (std::size_t mask = 0; mask < (std::size_t{1} << free_cols.size()); ++mask) {
      for (std::size_t b = 0; b < free_cols.size(); ++b) x[free_cols[b]] = (mask >> b) & 1;
      if (feasible(store, x)) seen.insert(x[res]);
    }
    std::string where;
    for (const auto& [k, v] : point) where += k + "=" + zarvo::float_repr(v) + " ";
    // Comparing with a one-element set checks two things at once. An empty set means that the rows
    // cut off a legal point, and {0, 1} means that they leave the flag undetermined there; both
    // fail, as does a single wrong value.
    EXPECT_EQ(seen, std::set<double>{truth_of(point) ? 1.0 : 0.0}) << "at " << where;
    // Advances the positions like an odometer with the first column fastest: with two domains of
    // four values, (3, 0) is followed by (0, 1). When every position has wrapped to 0, m reaches
    // model.size() and the loop ends. An empty model gets there at once, after one pass, which
    // ground comparisons rely on. Each domain needs at least one value.
    std::size_t m = 0;
    for (; m < model.size(); ++m) {
      if (++pos[m] < model[m].values.size()) break;
      pos[m] = 0;
    }
    if (m == model.size()) break;
  }
}

// Best objective value over all points of the model columns with a
// feasible completion: the optimum of a tiny model, found by enumeration.
double brute_force_max(const SparseState& gen, const ConstraintBuildState& store, const std::vector<Domain>& model,
                     const std::function<double(const std::vector<double>&)>& obj) {
  const std::size_t n = gen.var_names.size();
  const std::vector<std::size_t> free_cols = free_columns(gen, model);
  // This start value is also the result when no point has a feasible completion, so a model made
  // infeasible by mistake shows up as -1e300 in the failed comparison.
  double best = -1e300;
  std::vector<std::size_t> pos(model.size(), 0);
  while (true) {
    std::vector<double> x(n, 0.0);
    for (std::size_t m = 0; m < model.size(); ++m)
      x[static_cast<std::size_t>(*gen.var_indices.find(model[m].col))] = model[m].values[pos[m]];
    for (std::size_t mask = 0; mask < (std::size_t{1} << free_cols.size()); ++mask) {
      for (std::size_t b = 0; b < free_cols.size(); ++b) x[free_cols[b]] = (mask >> b) & 1;
      if (feasible(store, x)) {
        best = std::max(best, obj(x));
        // One feasible completion is enough, because the objective is expected to depend on the
        // model columns only. An objective that read an auxiliary column would see just the first
        // completion found, not the best one.
        break;
      }
    }
    std::size_t m = 0;
    for (; m < model.size(); ++m) {
      if (++pos[m] < model[m].values.size()) break;
      pos[m] = 0;
    }
    if (m == model.size()) break;
  }
  return best;
}


// Hand-built state for the truth builder, with TestEval in place of the real evaluator. A test
// registers columns, asks truth for a column name, and the resulting rows land in store through
// ctx. The enumeration helpers then judge gen and store together, so both must belong to the same
// build.
class TruthTest : public ::testing::Test {
 protected:
  TruthTest() : eval(gen, Value::dict()), truth(gen, eval, log, false), ctx(store, gen.comparison_truth_cache, gen.bool_subtree_cache) {
    gen.ast = node({{"declarations", Value::list()}});
    // new_bool_aux_var derives its numbering from aux_created, which is optional and starts unset.
    // Tests that replace gen and then build boolean trees have to engage it again.
    gen.aux_created.emplace();
  }

  void column(const std::string& n, double lo, double hi, int integer = 1) {
    gen.add_column(n, ColumnBounds{F(lo), F(hi)}, integer);
    // Adds an entry to c with each column, so its length stays equal to that of var_names. Several
    // tests check this equality after the truth builder has added columns of its own.
    gen.c.push_back(0.0);
  }
  void set_data(Value data) { eval.set_data(std::move(data)); }

  // The leading :: is required: inside the class the plain name finds this member and hides the
  // free function. The same holds for the two wrappers below.
  bool feasible(const std::vector<double>& x) const { return ::feasible(store, x); }
  void expect_exact(const std::string& result, const std::vector<Domain>& model,
                    const std::function<bool(const std::map<std::string, double>&)>& truth_of) {
    ::expect_exact(gen, store, result, model, truth_of);
  }
  double brute_force_max(const std::vector<Domain>& model, const std::function<double(const std::vector<double>&)>& obj) {
    return ::brute_force_max(gen, store, model, obj);
  }

  // Forces the truth column to 1, as a constraint on the expression does.
  void require(const std::string& col) {
    // Adds the equality row 1.0 * col = 1.0. The column must exist, since the lookup is
    // dereferenced, and the row width is the number of columns at this moment, so the truth column
    // has to be built first.
    append_sparse_entries(store, {{*gen.var_indices.find(col), 1.0}}, 1.0, "eq",
                          static_cast<std::int64_t>(gen.var_names.size()));
  }
  double at(const std::vector<double>& x, const char* col) { return x[static_cast<std::size_t>(*gen.var_indices.find(col))]; }

  // Declaration order is construction order: eval takes gen, truth takes gen, eval and log, and
  // ctx takes store and the caches of gen. Each must come after what it is built from. When gen is
  // replaced by assignment, ctx still has the old caches until a test copies the new ones over.
  SparseState gen;
  NullLogSink log;
  TestEval eval;
  TruthVars truth;
  ConstraintBuildState store;
  ConstraintBuildContext ctx;
};

// Both ends are included, so ints(0, 3) has four values. A reversed range gives an empty list,
// which the enumeration loops cannot take as a domain.
std::vector<double> ints(int lo, int hi) {
  std::vector<double> v;
  for (int k = lo; k <= hi; ++k) v.push_back(k);
  return v;
}

// The reference truth value, computed on plain numbers and independent of the rows. Whatever is
// not one of the three operators tested is taken as "!=", so a new operator in a test's list needs
// its own branch here.
bool holds(const std::string& op, double l, double r) {
  if (op == "<=") return l <= r;
  if (op == ">=") return l >= r;
  if (op == "==") return l == r;
  return l != r;
}

// ------------------------------------------------------------ comparison key

TEST_F(TruthTest, ComparisonKeysShareExactlyWhereValuesAgree) {
  column("x", 0, 3);
  column("y", 0, 3);
  column("v[1]", 0, 3);
  column("v[2]", 0, 3);
  Value p = Value::dict();
  p.as_dict().set(I(1), I(5));
  p.as_dict().set(I(2), I(5));
  p.as_dict().set(I(3), I(7));
  set_data(node({{"p", p}}));
  const Value e0 = Value::dict();
  auto key = [&](const Value& c, const Value& env) { return truth.comparison_key(c, env); };
  // The unequal cases are of two sorts. Some must differ because the truth values can differ, such
  // as y >= i under i = 2 and i = 3. Others mean the same but may differ: x <= 3 against 3 >= x,
  // or i bound to 1 against the literal 1. There a separate key costs an extra flag but gives no
  // wrong result.
  struct Case {
    const char* what;
    Value a, env_a, b, env_b;
    bool equal;
  };
  const Case cases[] = {
      {"== is symmetric", cmp("==", name("x"), num(3)), e0, cmp("==", num(3), name("x")), e0, true},
      {"!= is symmetric", cmp("!=", name("x"), name("y")), e0, cmp("!=", name("y"), name("x")), e0, true},
      {"<= is not mirrored", cmp("<=", name("x"), num(3)), e0, cmp(">=", num(3), name("x")), e0, false},
      {"parentheses", cmp("<=", paren(name("x")), paren(paren(num(3)))), e0, cmp("<=", name("x"), num(3)), e0, true},
      {"3 and 3.0", cmp("<=", name("x"), num(3)), e0, cmp("<=", name("x"), num(F(3.0))), e0, true},
      {"iterator value", cmp(">=", name("y"), name("i")), env_of({{"i", I(2)}}), cmp(">=", name("y"), name("i")),
       env_of({{"i", I(3)}}), false},
      {"iterator vs literal", cmp(">=", name("y"), name("i")), env_of({{"i", I(1)}}), cmp(">=", name("y"), num(1)), e0,
       false},
      {"indexed column per binding", cmp("<=", idx("v", S("i")), num(1)), env_of({{"i", I(1)}}),
       cmp("<=", idx("v", S("i")), num(1)), env_of({{"i", I(2)}}), false},
      {"indexed column literal vs bound", cmp("<=", idx("v", S("i")), num(1)), env_of({{"i", I(2)}}),
       cmp("<=", idx("v", I(2)), num(1)), e0, true},
      // A parameter element is no column: keyed by its index values, so the
      // iterations p[1] and p[3] (values 5 and 7) never share one flag.
      {"parameter element per binding", cmp("<=", name("x"), idx("p", S("i"))), env_of({{"i", I(1)}}),
       cmp("<=", name("x"), idx("p", S("i"))), env_of({{"i", I(3)}}), false},
      {"parameter element same index", cmp("<=", name("x"), idx("p", S("i"))), env_of({{"i", I(2)}}),
       cmp("<=", name("x"), idx("p", S("j"))), env_of({{"j", I(2)}}), true},
      {"sum under another binding", cmp("<=", sum(Value::list_of({range_iter("k", 1, 2)}), name("x")), num(1)),
       env_of({{"i", I(1)}}), cmp("<=", sum(Value::list_of({range_iter("k", 1, 2)}), name("x")), num(1)),
       env_of({{"i", I(2)}}), false},
      {"sum: own iterator ignored", cmp("<=", sum(Value::list_of({range_iter("k", 1, 2)}), name("x")), num(1)), e0,
       cmp("<=", sum(Value::list_of({range_iter("k", 1, 2)}), name("x")), num(1)), env_of({{"k", I(2)}}), true},
      // Kinds keyed by their printed form carry the binding.
      {"printed kinds per binding",
       cmp("<=", node({{"type", S("uminus")}, {"value", idx("v", S("i"))}}), num(0)), env_of({{"i", I(1)}}),
       cmp("<=", node({{"type", S("uminus")}, {"value", idx("v", S("i"))}}), num(0)), env_of({{"i", I(2)}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(key(c.a, c.env_a) == key(c.b, c.env_b), c.equal) << c.what;
  // Equality of two different sides is symmetric also across kinds (a bound
  // number against a free name).
  EXPECT_EQ(key(cmp("==", name("i"), name("x")), env_of({{"i", I(2)}})),
            key(cmp("==", name("x"), name("i")), env_of({{"i", I(2)}})));
  // Pins the exact layout of a key: tag, operator, left key, right key. The next check reads
  // element 2 of that tuple, the left operand, and then its first element, the kind.
  EXPECT_EQ(key(cmp("<=", name("x"), num(3)), e0),
            Value::tuple_of({S("cmp"), S("<="), Value::tuple_of({S("name"), S("x")}), Value::tuple_of({S("number"), I(3)})}));
  // A reference whose name lookup fails keys in its raw form, without error.
  Value broken = node({{"type", S("indexed_name")}, {"name", S("v")}, {"dimensions", Value::list_of({node({{"type", S("name")}, {"name", S("zz")}})})}});
  EXPECT_EQ(key(cmp("<=", broken, num(1)), e0).items()[2].items()[0], S("indexed_raw"));
}

// ------------------------------------------------------ comparison flags

TEST_F(TruthTest, ComparisonFlagsAreExactOnIntegerDomains) {
  for (const char* op : {"<=", ">=", "==", "!="}) {
    SCOPED_TRACE(op);
    // Assigning into the existing objects keeps the references held by eval and truth valid. The
    // caches must be renewed with the state: a cache entry from the previous operator would return
    // a flag name whose column no longer exists, and the new flag would not be numbered 0.
    gen = SparseState();
    store = ConstraintBuildState();
    gen.comparison_truth_cache = Value::dict();
    ctx.comparison_truth_cache = gen.comparison_truth_cache;
    column("x", 0, 3);
    column("y", 0, 3);
    // x - 2 op y - 1 with integer columns: "!=" and "==" separate by 1.
    const std::string z = truth.comparison_truth_var(
        cmp(op, arith("-", name("x"), num(2)), arith("-", name("y"), num(1))), Value::dict(), ctx);
    EXPECT_EQ(z, "cmp_flag_0");
    expect_exact(z, {{"x", ints(0, 3)}, {"y", ints(0, 3)}},
                 [&](const auto& p) { return holds(op, p.at("x") - 2, p.at("y") - 1); });
  }
}

TEST_F(TruthTest, ComparisonFlagsOnContinuousSidesUseTheStrictMargin) {
  // x continuous: x != 0.5 and x == 0.5 must separate by BOOL_EPS, not by 1
  // (a separation of 1 would cut off x = 1.0 from x != 0.5).
  const std::vector<double> grid{0.0, 0.25, 0.5, 0.5 + 1e-5, 1.0};
  for (const char* op : {"==", "!=", "<=", ">="}) {
    SCOPED_TRACE(op);
    gen = SparseState();
    store = ConstraintBuildState();
    ctx.comparison_truth_cache = gen.comparison_truth_cache;
    // The 0 marks x as continuous. With the default of 1 the builder could separate the sides by a
    // whole unit and the fractional grid points would not be covered.
    column("x", 0, 1, 0);
    const std::string z = truth.comparison_truth_var(cmp(op, name("x"), num(F(0.5))), Value::dict(), ctx);
    expect_exact(z, {{"x", grid}}, [&](const auto& p) { return holds(op, p.at("x"), 0.5); });
  }
}

TEST_F(TruthTest, NegatedEqualityIsNotVacuous) {
  // maximize x + y subject to not(x == y), x, y in 0..3: optimum 5. A flag
  // of "==" tied one way only would leave not(x == y) without effect (6).
  column("x", 0, 3);
  column("y", 0, 3);
  const std::string n = truth.bool_expr_var(bnot(cmp("==", name("x"), name("y"))), Value::dict(), ctx);
  require(n);
  EXPECT_EQ(brute_force_max({{"x", ints(0, 3)}, {"y", ints(0, 3)}},
                            [&](const auto& x) { return at(x, "x") + at(x, "y"); }),
            5.0);
}

TEST_F(TruthTest, DisequalityFallbackForcesTheSidesApart) {
  // The dispatcher's fallback fixes the "!=" flag to 1 and relies on the
  // sides being apart then.
  column("x", 0, 3);
  // x and y take positions 0 and 1 by being registered first. The row x + y <= 4 further down is
  // written with these bare positions, so a column added before them would change its meaning.
  column("y", 0, 3);
  const std::string z = truth.comparison_truth_var(cmp("!=", arith("+", name("x"), name("y")), num(4)), Value::dict(), ctx);
  require(z);
  // max x + y with x + y != 4 over 0..3: 6 (x = y = 3), and 4 is never reached.
  EXPECT_EQ(brute_force_max({{"x", ints(0, 3)}, {"y", ints(0, 3)}}, [&](const auto& x) { return at(x, "x") + at(x, "y"); }),
            6.0);
  // With the sum bounded by 4 from above the best is 3: 4 itself is excluded.
  append_sparse_entries(store, {{0, 1.0}, {1, 1.0}}, 4.0, "ub", static_cast<std::int64_t>(gen.var_names.size()));
  EXPECT_EQ(brute_force_max({{"x", ints(0, 3)}, {"y", ints(0, 3)}}, [&](const auto& x) { return at(x, "x") + at(x, "y"); }),
            3.0);
}

TEST_F(TruthTest, FlagsAreCachedNumberedAndAnnounced) {
  column("x", 0, 5);
  column("y", 0, 5);
  const Value e = Value::dict();
  EXPECT_EQ(truth.comparison_truth_var(cmp("<=", name("x"), name("y")), e, ctx), "cmp_flag_0");
  const std::size_t rows = store.ub.rhs.size();
  // Two rows are needed for an exact flag: one rules out 0 where x <= y holds, the other rules out
  // 1 where it fails. With x = 2 and y = 3 the flag can only be 1, with x = 3 and y = 2 only 0.
  // The repeated request below must leave this count unchanged.
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(truth.comparison_truth_var(cmp("<=", name("x"), name("y")), e, ctx), "cmp_flag_0");
  EXPECT_EQ(store.ub.rhs.size(), rows);
  // y >= x has the same truth value as x <= y but gets a flag of its own, since order comparisons
  // are not mirrored in the key. The two spellings of == that follow do share one.
  EXPECT_EQ(truth.comparison_truth_var(cmp(">=", name("y"), name("x")), e, ctx), "cmp_flag_1");
  EXPECT_EQ(truth.comparison_truth_var(cmp("==", name("x"), name("y")), e, ctx), "cmp_flag_2");
  EXPECT_EQ(truth.comparison_truth_var(cmp("==", name("y"), name("x")), e, ctx), "cmp_flag_2");
  // Five requests leave three lines: a cache hit announces nothing.
  EXPECT_EQ(gen.scipy_code_lines, (std::vector<std::string>{"# comparison truth var for <=", "# comparison truth var for >=",
                                                             "# comparison truth var for =="}));
  // Flags are 0/1 integer columns with objective 0.0, outside aux_created.
  const auto k = static_cast<std::size_t>(*gen.var_indices.find("cmp_flag_1"));
  EXPECT_EQ(gen.bounds[k].lower, I(0));
  EXPECT_EQ(gen.bounds[k].upper, I(1));
  EXPECT_EQ((*gen.integrality)[k], 1);
  EXPECT_EQ(gen.c.size(), gen.var_names.size());
  // Comparison flags stay out of aux_created, so making them does not shift the numbers that
  // new_bool_aux_var gives out.
  EXPECT_TRUE(gen.aux_created->empty());
}

TEST_F(TruthTest, GroundComparisonsLeaveOnlyTheirTruthValue) {
  struct Case {
    const char* op;
    std::int64_t l, r;
    bool truth;
  } cases[] = {{"<=", 3, 5, true}, {"<=", 5, 3, false}, {"==", 2, 3, false}, {"==", 2, 2, true}, {"!=", 2, 3, true}, {"!=", 4, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.l) + " " + std::to_string(c.r));
    gen = SparseState();
    store = ConstraintBuildState();
    ctx.comparison_truth_cache = gen.comparison_truth_cache;
    const std::string z = truth.comparison_truth_var(cmp(c.op, num(c.l), num(c.r)), Value::dict(), ctx);
    // With no model columns there is one point to check, and the flag itself is among the free
    // columns. The rows alone must fix it: 5 <= 3 has to leave {0}, and 2 == 2 has to leave {1}.
    expect_exact(z, {}, [&](const auto&) { return c.truth; });
  }
}

TEST_F(TruthTest, ComparisonErrors) {
  column("x", 0, 3);
  const Value e = Value::dict();
  struct Case {
    Value node;
    const char* message;
  } cases[] = {
      {cmp("<", name("x"), num(1)), "Not a supported comparison binop for truth var"},
      {arith("<=", name("x"), num(1)), "Not a supported comparison binop for truth var"},
      {Value::list(), "Not a supported comparison binop for truth var"},
      {cmp("<=", name("x"), node({{"type", S("string_literal")}, {"value", S("abc")}})),
       "Non-numeric term 'abc' in linear comparison; cannot linearize"},
      {cmp("<=", name("x"), node({{"type", S("tuple_literal")}})), "Unsupported constant type <class 'tuple'> in linear comparison"},
  };
  for (const Case& c : cases) {
    try {
      truth.comparison_truth_var(c.node, e, ctx);
      // Reached only when the call returned without throwing. ADD_FAILURE does not throw, so the
      // remaining cases still run.
      ADD_FAILURE() << "no error for " << zarvo::py_repr(c.node);
    } catch (const SemanticError& err) {
      EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << err.what();
    }
  }
  // x is the one column that remains. Both operands must be checked before a flag is registered or
  // cached; otherwise a failed request would leave a column without rows and a later request could
  // pick it up. The empty cache is also why the valid request below gets number 0.
  EXPECT_EQ(gen.var_names.size(), 1u);  // nothing made before the errors
  EXPECT_TRUE(ctx.comparison_truth_cache.as_dict().empty());
  // A numeric text counts as its number.
  EXPECT_EQ(truth.comparison_truth_var(cmp("<=", name("x"), node({{"type", S("string_literal")}, {"value", S("2.5")}})), e, ctx),
            "cmp_flag_0");
}

// ------------------------------------------------ conjunction of sum-comparisons

TEST_F(TruthTest, SumOfComparisonsEqualToItsCountIsAConjunction) {
  for (std::int64_t k = 1; k <= 3; ++k) column("x[" + std::to_string(k) + "]", 0, 2);
  const Value s = sum(Value::list_of({range_iter("i", 1, 3)}), cmp(">=", idx("x", S("i")), num(1)));
  const std::string z = truth.comparison_truth_var(cmp("==", num(3), s), Value::dict(), ctx);
  // The flags of the three terms are made first and take numbers 0 to 2, so the conjunction is
  // number 3.
  EXPECT_EQ(z, "cmp_flag_3");
  EXPECT_EQ(gen.scipy_code_lines.back(), "# comparison truth var for conjunction of sum-comparisons");
  // 3 term flags with 2 rows each, then n + 1 rows.
  EXPECT_EQ(store.ub.rhs.size(), 3u * 2 + 4);
  // The last row closes the conjunction from above: t1 + t2 + t3 - z <= n - 1 = 2. When the three
  // terms are 1, the row reads 3 - z <= 2 and forces z to 1; with one term at 0 it leaves z free
  // and the other rows push it down.
  EXPECT_EQ(store.ub.rhs.back(), 2.0);
  // Mirror orientation: the cached flag.
  EXPECT_EQ(truth.comparison_truth_var(cmp("==", s, num(3)), Value::dict(), ctx), "cmp_flag_3");
  expect_exact(z, {{"x[1]", ints(0, 2)}, {"x[2]", ints(0, 2)}, {"x[3]", ints(0, 2)}},
               [](const auto& p) { return p.at("x[1]") >= 1 && p.at("x[2]") >= 1 && p.at("x[3]") >= 1; });
}

TEST_F(TruthTest, SumOfComparisonsWithOtherCountsTakesTheGeneralPath) {
  for (std::int64_t k = 1; k <= 3; ++k) column("x[" + std::to_string(k) + "]", 0, 2);
  const Value s = sum(Value::list_of({range_iter("i", 1, 3)}), cmp(">=", idx("x", S("i")), num(1)));
  // The general path needs the evaluator's sum; the term flags stay.
  EXPECT_ANY_THROW(truth.comparison_truth_var(cmp("==", s, num(2)), Value::dict(), ctx));
  // A count of 2 out of 3 is no conjunction, yet the term flags were built before that was
  // settled, and they stay cached after the exception. The next new flag therefore gets number 3,
  // although no conjunction was made.
  EXPECT_EQ(ctx.comparison_truth_cache.as_dict().size(), 3u);
  // An empty sum compared with 0 is the true conjunction: its one row
  // forces the flag to 1.
  const Value empty = sum(Value::list_of({range_iter("i", 1, 0)}), cmp(">=", idx("x", S("i")), num(1)));
  const std::string z = truth.comparison_truth_var(cmp("==", empty, num(0)), Value::dict(), ctx);
  EXPECT_EQ(z, "cmp_flag_3");
  const std::size_t before = store.ub.rhs.size();
  // Just x[1] is listed, so x[2] and x[3] count as free columns and are tried at 0 and 1 together
  // with the leftover term flags. The flag has to be 1 in each feasible combination.
  expect_exact(z, {{"x[1]", ints(0, 0)}}, [](const auto&) { return true; });
  EXPECT_EQ(store.ub.rhs.size(), before);
  // The closing row of a conjunction with n = 0 terms: the left side is just -z and the right side
  // is n - 1 = -1, so -z <= -1 leaves z = 1.
  EXPECT_EQ(store.ub.rhs.back(), -1.0);
}

// --------------------------------------------------------- atoms and aux

TEST_F(TruthTest, AuxiliaryColumnsCountAuxCreated) {
  EXPECT_EQ(truth.new_bool_aux_var(), "_baux0");
  // ensure_aux_binary enters its column in the same aux_created, so "xor_flag" uses up number 1
  // and the next generated name is _baux2. The count covers auxiliary columns of either origin.
  Bounds(gen, eval, log).ensure_aux_binary("xor_flag");
  EXPECT_EQ(truth.new_bool_aux_var(), "_baux2");
  EXPECT_EQ(gen.aux_created->size(), 3u);
  EXPECT_EQ(gen.c.size(), gen.var_names.size());
  EXPECT_EQ(*gen.var_indices.find("_baux2"), 2);
  // A new build starts counting again; the earlier build's columns stay.
  gen.aux_created.emplace();
  // Counting restarts at 0, but _baux0 is still a column, so the first free number is 1. Number 1
  // was used up by "xor_flag" before, which left the name _baux1 unused. Handing out _baux0 again
  // would tie two unrelated expressions to one column.
  EXPECT_EQ(truth.new_bool_aux_var(), "_baux1");
}

TEST_F(TruthTest, AtomsAndRecognisers) {
  column("b", 0, 1);
  column("x[2]", 0, 1);
  const Value e = env_of({{"i", I(2)}});
  // The second member is a sign: 1 for "column == 1" and -1 for "column == 0". The literal may
  // stand on either side, and an indexed column is resolved under the environment, so 0 == x[i]
  // with i = 2 gives ("x[2]", -1).
  EXPECT_EQ(truth.atomic_bool_var(atom(name("b"), 1), e), std::make_pair(std::string("b"), 1));
  EXPECT_EQ(truth.atomic_bool_var(atom(name("b"), 0), e), std::make_pair(std::string("b"), -1));
  Value mirrored = node({{"type", S("constraint")}, {"op", S("==")}, {"left", num(0)}, {"right", idx("x", S("i"))}});
  EXPECT_EQ(truth.atomic_bool_var(mirrored, e), std::make_pair(std::string("x[2]"), -1));
  // The refused forms, in order: a binop instead of a constraint node, an operator other than ==,
  // a literal that is neither 0 nor 1, and an equality without a number on either side.
  for (const Value& bad : {cmp("==", name("b"), num(1)), node({{"type", S("constraint")}, {"op", S("!=")}, {"left", name("b")}, {"right", num(1)}}),
                           atom(name("b"), 2), node({{"type", S("constraint")}, {"op", S("==")}, {"left", name("b")}, {"right", name("d")}})}) {
    EXPECT_THROW(truth.atomic_bool_var(bad, e), SemanticError);
  }
  EXPECT_THROW(truth.atomic_bool_var(S("b"), e), SemanticError);

  const Value b = name("b", true), g = bor(name("c", true), name("d", true));
  auto pair = TruthVars::extract_bool_var_equality(paren(cmp("==", g, b)));
  ASSERT_TRUE(pair);
  // The pair is normalised: the boolean name comes first and the composite second, whichever side
  // they were written on and with outer parentheses removed. Both are the original node objects,
  // not copies.
  EXPECT_TRUE(pair->first.same_object(b));
  EXPECT_TRUE(pair->second.same_object(g));
  EXPECT_FALSE(TruthVars::extract_bool_var_equality(cmp("!=", b, g)));
  EXPECT_FALSE(TruthVars::extract_bool_var_equality(cmp("==", b, name("d", true))));
  // A "not" counts as composite here, although is_bool_composite_node accepts it only when its
  // second argument is true, as the two lines below show.
  EXPECT_TRUE(TruthVars::extract_bool_var_equality(cmp("==", b, bnot(name("d", true)))));
  EXPECT_FALSE(TruthVars::is_bool_composite_node(bnot(b)));
  EXPECT_TRUE(TruthVars::is_bool_composite_node(bnot(b), true));
}

// ------------------------------------------------------------ structure key

TEST_F(TruthTest, StructureKeys) {
  column("a", 0, 1);
  column("b", 0, 1);
  const Value e = Value::dict();
  auto key = [&](const Value& n) { return truth.bool_struct_key(n, e); };
  const Value A = atom(name("a"), 1), B = atom(name("b"), 1);
  EXPECT_EQ(key(band(A, B)), key(band(B, A)));
  EXPECT_NE(key(band(A, B)), key(bor(A, B)));
  EXPECT_EQ(key(paren(paren(band(A, B)))), key(band(A, B)));
  Value mirrored = node({{"type", S("constraint")}, {"op", S("==")}, {"left", num(F(0.0))}, {"right", name("a")}});
  EXPECT_EQ(key(mirrored), key(atom(name("a"), 0)));
  EXPECT_EQ(key(S("t")), Value::tuple_of({S("lit"), S("t")}));
  // Nodes without a structural key share only with themselves.
  const Value lt = cmp("<", name("a"), name("b"));
  // Such a key depends on the identity of the node: the same object asked twice agrees, while a
  // second node with equal content does not. Two equal "<" nodes are thus not merged.
  EXPECT_EQ(key(lt), key(lt));
  EXPECT_NE(key(lt), key(cmp("<", name("a"), name("b"))));
  // "b == E" inside an "and" keeps its own key: it is not E.
  const Value E = bor(A, B);
  // Sharing a key here would give wrong results, because equal keys mean equal columns. Take a = 1
  // and b = 0: E is 1, so b == E is false and the first tree is 0, while (E and A) is 1.
  EXPECT_NE(key(band(cmp("==", name("b", true), E), A)), key(band(E, A)));
}

// ------------------------------------------------------- boolean trees

TEST_F(TruthTest, BooleanTreesAreExact) {
  const std::vector<double> bin{0, 1};
  struct Case {
    const char* what;
    std::function<Value()> tree;
    std::function<bool(const std::map<std::string, double>&)> truth_of;
  };
  const Value a1 = atom(name("a"), 1), b1 = atom(name("b"), 1), c0 = atom(name("c"), 0);
  // The operator != occurs in two roles. Between two boolean subtrees it is an exclusive or, and
  // with both sides on the same column it must be constantly 0. Over the arithmetic side a + b it
  // is a comparison leaf with a flag of its own.
  const Case cases[] = {
      {"atom 0", [&] { return c0; }, [](const auto& p) { return p.at("c") == 0; }},
      {"not", [&] { return bnot(a1); }, [](const auto& p) { return p.at("a") == 0; }},
      {"and", [&] { return band(a1, c0); }, [](const auto& p) { return p.at("a") == 1 && p.at("c") == 0; }},
      {"or", [&] { return bor(a1, b1); }, [](const auto& p) { return p.at("a") == 1 || p.at("b") == 1; }},
      {"implies", [&] { return implies(a1, b1); }, [](const auto& p) { return p.at("a") == 0 || p.at("b") == 1; }},
      {"xor", [&] { return cmp("!=", a1, band(b1, c0)); },
       [](const auto& p) { return (p.at("a") == 1) != (p.at("b") == 1 && p.at("c") == 0); }},
      {"xor of one column", [&] { Value p = paren(a1); p.as_dict().set("sem_type", S("boolean")); return cmp("!=", a1, p); }, [](const auto&) { return false; }},
      // b == g nested in "and": its own truth value, not a global b = g.
      {"b == g inside and", [&] { return band(cmp("==", name("a", true), bor(b1, c0)), b1); },
       [](const auto& p) { return (p.at("a") == 1) == (p.at("b") == 1 || p.at("c") == 0) && p.at("b") == 1; }},
      {"not(b == g)", [&] { return bnot(cmp("==", name("a", true), band(b1, c0))); },
       [](const auto& p) { return (p.at("a") == 1) != (p.at("b") == 1 && p.at("c") == 0); }},
      {"b == g", [&] { return cmp("==", bor(b1, c0), name("a", true)); },
       [](const auto& p) { return (p.at("a") == 1) == (p.at("b") == 1 || p.at("c") == 0); }},
      {"comparison leaf", [&] { return band(cmp("!=", arith("+", name("a"), name("b")), num(1)), c0); },
       [](const auto& p) { return p.at("a") + p.at("b") != 1 && p.at("c") == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gen = SparseState();
    gen.aux_created.emplace();
    store = ConstraintBuildState();
    // The context keeps several records that name columns of the previous state: comparison flags,
    // subtrees, memoised expressions and negations. They have to be renewed after gen is replaced,
    // since one stale entry, say the negation of c from the "atom 0" case, would point to a column
    // that is gone.
    ctx.comparison_truth_cache = gen.comparison_truth_cache;
    ctx.subtree_var_cache = gen.bool_subtree_cache;
    ctx.expr_memo = Value::dict();
    ctx.neg_cache.clear();
    column("a", 0, 1);
    column("b", 0, 1);
    column("c", 0, 1);
    const std::string z = truth.bool_expr_var(c.tree(), Value::dict(), ctx);
    expect_exact(z, {{"a", bin}, {"b", bin}, {"c", bin}}, c.truth_of);
  }
}

TEST_F(TruthTest, NestedEqualityKeepsTheOptimum) {
  // maximize a + b + c subject to (a == (b and c)) or not(b == 1), binary:
  // a = b = c = 1 satisfies it, optimum 3. Tying a to the whole "or" (the
  // global-link reading) would also force a = the or's value; with b = 0
  // the or is true. Independently: forbid the optimum through c and check
  // the next best value is kept.
  const std::vector<double> bin{0, 1};
  column("a", 0, 1);
  column("b", 0, 1);
  column("c", 0, 1);
  const Value b1 = atom(name("b"), 1), c1 = atom(name("c"), 1);
  const Value tree = band(cmp("==", name("a", true), band(b1, c1)), atom(name("c"), 0));
  require(truth.bool_expr_var(tree, Value::dict(), ctx));
  // (a <-> (b and c)) and c == 0: a must be 0, b free: optimum 1.
  EXPECT_EQ(brute_force_max({{"a", bin}, {"b", bin}, {"c", bin}},
                            [&](const auto& x) { return at(x, "a") + at(x, "b") + at(x, "c"); }),
            1.0);
}

TEST_F(TruthTest, TreesAreSharedThroughTheCaches) {
  column("a", 0, 1);
  column("b", 0, 1);
  const Value e = Value::dict();
  const std::string z = truth.bool_expr_var(band(atom(name("a"), 1), atom(name("b"), 1)), e, ctx);
  const std::size_t cols = gen.var_names.size(), rows = store.ub.rhs.size() + store.eq.rhs.size();
  EXPECT_EQ(truth.bool_expr_var(band(atom(name("b"), 1), atom(name("a"), 1)), e, ctx), z);
  EXPECT_EQ(gen.var_names.size(), cols);
  EXPECT_EQ(store.ub.rhs.size() + store.eq.rhs.size(), rows);
  // a == 0 and not(a == 1) share one negation column.
  const std::string n = truth.bool_expr_var(atom(name("a"), 0), e, ctx);
  EXPECT_EQ(truth.bool_expr_var(bnot(atom(name("a"), 1)), e, ctx), n);
  // One equality row is enough for a negation in both directions: n + a = 1 gives n = 0 for a = 1
  // and n = 1 for a = 0. A second negation column for the other spelling would raise the count to
  // 2.
  EXPECT_EQ(store.eq.rhs.size(), 1u);
  // Same operand on both sides of "and": that column, nothing new.
  EXPECT_EQ(truth.bool_expr_var(band(atom(name("a"), 1), paren(atom(name("a"), 1))), e, ctx), "a");
  // Auxiliary variable nodes name their own column.
  const std::size_t before = gen.var_names.size();
  // An aux_var node needs no column beforehand: asking for its truth column registers one under
  // the node's own name, which accounts for the single extra column.
  EXPECT_EQ(truth.bool_expr_var(node({{"type", S("aux_var")}, {"name", S("flagx")}, {"sem_type", S("boolean")}}), e, ctx),
            "flagx");
  EXPECT_EQ(gen.var_names.size(), before + 1);
}

// One tree under one binding whose value changes between walks, as a loop's
// binding does: each walk keys the tree by the values of its own moment.
TEST_F(TruthTest, OneTreeUnderAChangingBindingGetsAColumnPerValue) {
  column("v[1]", 0, 3);
  column("v[2]", 0, 3);
  const Value tree = bor(cmp("<=", idx("v", S("i")), num(0)), cmp(">=", idx("v", S("i")), num(3)));
  Value env = env_of({{"i", I(1)}});
  const std::string z1 = truth.bool_expr_var(tree, env, ctx);
  // The dictionary is changed in place, so tree and environment are the same two objects as in the
  // first walk. A memo that relied on their identity would wrongly return z1 here.
  env.as_dict().set(S("i"), I(2));
  const std::string z2 = truth.bool_expr_var(tree, env, ctx);
  EXPECT_NE(z1, z2);
  // Two comparison leaves under two bindings give four flags. Going back to i = 1 below must find
  // the first pair again and add none.
  EXPECT_EQ(ctx.comparison_truth_cache.as_dict().size(), 4u);
  env.as_dict().set(S("i"), I(1));
  EXPECT_EQ(truth.bool_expr_var(tree, env, ctx), z1);
  EXPECT_EQ(ctx.comparison_truth_cache.as_dict().size(), 4u);
  // The second walk's flags read v[2]: with z2 required, v[2] = 1 has no
  // point and v[2] = 3 has one (the 0/1 columns tried in every combination).
  require(z2);
  auto some_point = [&](double v2) {
    std::vector<double> x(gen.var_names.size(), 0.0);
    x[static_cast<std::size_t>(*gen.var_indices.find("v[2]"))] = v2;
    // Columns 0 and 1 are v[1] and v[2], registered first. v[1] stays at 0, v[2] gets the value
    // asked for, and the remaining columns run through their 0/1 combinations.
    for (int bits = 0; bits < (1 << (static_cast<int>(x.size()) - 2)); ++bits) {
      for (std::size_t k = 2; k < x.size(); ++k) x[k] = (bits >> (k - 2)) & 1;
      if (feasible(x)) return true;
    }
    return false;
  };
  // With v[2] = 1 both leaves, v[2] <= 0 and v[2] >= 3, are false, so the required flag cannot be
  // 1. With v[2] = 3 the second leaf is true.
  EXPECT_FALSE(some_point(1.0));
  EXPECT_TRUE(some_point(3.0));
}

TEST_F(TruthTest, StrictComparisonsAreNoTruthValues) {
  column("a", 0, 10);
  const Value e = Value::dict();
  // a < 1 and a > 4 are refused as nodes without a truth column; their negated weak
  // forms are taken.
  for (const char* op : {"<", ">"}) {
    try {
      truth.bool_expr_var(cmp(op, name("a"), num(1)), e, ctx);
      ADD_FAILURE() << op;
    } catch (const SemanticError& err) {
      EXPECT_NE(std::string(err.what()).find("Unsupported or non-resolvable boolean expression node type: binop"),
                std::string::npos);
    }
  }
  const std::size_t cols = gen.var_names.size();
  truth.bool_expr_var(bnot(cmp(">=", name("a"), num(1))), e, ctx);
  // On an integer column not(a >= 1) means a <= 0. At a = 0 the comparison flag is 0 and its
  // negation column is 1.
  EXPECT_EQ(gen.var_names.size(), cols + 2);  // a >= 1 and its negation
}

TEST_F(TruthTest, UnsupportedTreesRaise) {
  column("a", 0, 1);
  const Value e = Value::dict();
  for (const Value& bad : {name("no_column", true), node({{"type", S("boolean_literal")}, {"value", Value::boolean(true)}})}) {
    try {
      truth.bool_expr_var(bad, e, ctx);
      ADD_FAILURE();
    } catch (const SemanticError& err) {
      EXPECT_NE(std::string(err.what()).find("Unsupported or non-resolvable boolean expression node type: "), std::string::npos);
    }
  }
  EXPECT_THROW(truth.bool_expr_var(I(3), e, ctx), SemanticError);
  // A very deep tree ends in a clear error, not in a stack overflow.
  Value deep = atom(name("a"), 1);
  // Each turn wraps the tree in one more "not", giving 5000 levels. The builder has to stop at a
  // depth limit of its own, raised as RecursionError, before the native stack runs out.
  for (int k = 0; k < 5000; ++k) deep = bnot(deep);
  EXPECT_THROW(truth.bool_expr_var(deep, e, ctx), zarvo::RecursionError);
}

}  // namespace

// ------------------------------------------- through the parser and generator

namespace {

const char* kLogicModel = R"(
int p[1..3] = [2, 3, 2];
dvar int x[1..3] in 0..3;
dvar boolean b;
dvar int y in 0..3;
maximize sum(i in 1..3) x[i];
subject to {
  forall(i in 1..3) c1: !(x[i] == p[i]) || b == 1;
  c2: sum(i in 1..3) (x[i] >= 1) == 3;
}
)";

// Runs the truth builder on a parsed model with the real generator instead of TestEval. The data
// declarations are processed and the variables built before a test asks for flags, so both p and
// the x columns are in place. ast precedes gen, and gen and store precede ctx, because each is
// built from the earlier ones.
struct ModelTruth : ::testing::Test {
  ModelTruth() : ast(zarvo::opl::parse_model(kLogicModel)), gen(ast, Value::dict()) {
    gen.generate_data_declarations(gen.data_dict);
    gen.build_variables();
    gen.aux_created.emplace();
  }
  // Constraints come in the order of the model text: 0 is the forall around c1, 1 is c2.
  const Value& constraint(std::size_t k) { return ast.get("constraints")->items()[k]; }
  std::vector<Domain> xs() {
    std::vector<Domain> out;
    // Takes the columns whose names begin with "x", in registration order, so entries 0 to 2 stand
    // for x[1] to x[3]. An auxiliary column starting with that letter would be picked up as well.
    // y is pinned to 0 to keep the enumeration small, and b is not listed, so it is tried as a
    // free 0/1 column.
    for (const auto& [col, pos] : gen.var_indices.items())
      if (col.rfind("x", 0) == 0) out.push_back({col, ints(0, 3)});
    out.push_back({"y", {0.0}});
    return out;
  }

  Value ast;
  SciPyCSCCodeGenerator gen;
  ConstraintBuildState store;
  ConstraintBuildContext ctx{store, gen.comparison_truth_cache, gen.bool_subtree_cache};
};

TEST_F(ModelTruth, ParameterElementsGetOneFlagPerIteration) {
  // x[i] == p[i] under i = 1, 2, 3: p[1] and p[3] are both 2 but x[1] and
  // x[3] differ, and p[2] is 3; every iteration needs its own flag.
  const Value& body = *constraint(0).get("constraint")->get("left");
  const Value eq = *body.get("left")->get("value")->get("expression");
  std::vector<std::string> flags;
  for (std::int64_t i = 1; i <= 3; ++i) {
    Value env = Value::dict();
    env.as_dict().set("i", I(i));
    flags.push_back(gen.truth_tools().comparison_truth_var(eq, env, ctx));
  }
  EXPECT_EQ(flags, (std::vector<std::string>{"cmp_flag_0", "cmp_flag_1", "cmp_flag_2"}));
  const std::vector<Domain> model = xs();
  ASSERT_EQ(model.size(), 4u);
  const double p[] = {2, 3, 2};
  for (std::size_t k = 0; k < 3; ++k)
    expect_exact(gen, store, flags[k], model, [&](const auto& pt) { return pt.at(model[k].col) == p[k]; });
  // y >= p[i]: only the parameter changes with the binding, and p[2] = 3
  // differs from p[1] = 2, so the flags of i = 1 and i = 2 must differ.
  const Value p_node = *eq.get("right");
  const Value ge = node({{"type", S("binop")}, {"op", S(">=")}, {"left", name("y")}, {"right", p_node}, {"sem_type", S("boolean")}});
  Value env1 = Value::dict(), env2 = Value::dict();
  env1.as_dict().set("i", I(1));
  env2.as_dict().set("i", I(2));
  const std::string g1 = gen.truth_tools().comparison_truth_var(ge, env1, ctx);
  const std::string g2 = gen.truth_tools().comparison_truth_var(ge, env2, ctx);
  EXPECT_NE(g1, g2);
  // Only y is listed now, so the x columns and b become free columns tried at 0 and 1. That is
  // enough, because the equality flags already in the store have a completion at those values too.
  const std::vector<Domain> ys{{"y", ints(0, 3)}};
  expect_exact(gen, store, g1, ys, [](const auto& pt) { return pt.at("y") >= 2; });
  expect_exact(gen, store, g2, ys, [](const auto& pt) { return pt.at("y") >= 3; });
  // Asked again under the same binding: the same flag, no new rows.
  const std::size_t rows = store.ub.rhs.size();
  Value env = Value::dict();
  env.as_dict().set("i", I(2));
  EXPECT_EQ(gen.truth_tools().comparison_truth_var(eq, env, ctx), "cmp_flag_1");
  EXPECT_EQ(store.ub.rhs.size(), rows);
}

TEST_F(ModelTruth, OrOfNegatedEqualityAndAtomHasItsOptimum) {
  // Each c1 forced true with b fixed to 0: x[i] != p[i] for every i, so the
  // best is 3 + 2 + 3 = 8 (x = (3, 2, 3)); with b free it is 9.
  const Value& body = *constraint(0).get("constraint")->get("left");
  for (std::int64_t i = 1; i <= 3; ++i) {
    Value env = Value::dict();
    env.as_dict().set("i", I(i));
    // The same body node is used for the three iterations and only the environment changes, so the
    // three truth columns differ through their bindings. New columns may appear on each turn,
    // which is why the row below takes the column count afresh.
    const std::string t = gen.truth_tools().bool_expr_var(body, env, ctx);
    append_sparse_entries(store, {{*gen.var_indices.find(t), 1.0}}, 1.0, "eq",
                          static_cast<std::int64_t>(gen.var_names.size()));
  }
  std::vector<Domain> model = xs();
  // b is added last because the second run widens its domain through model.back(). The objective
  // reads the first three entries, so neither y nor b contributes to it.
  model.push_back({"b", {0.0}});
  auto obj = [&](const std::vector<double>& v) {
    double s = 0;
    for (std::size_t k = 0; k < 3; ++k) s += v[static_cast<std::size_t>(*gen.var_indices.find(model[k].col))];
    return s;
  };
  EXPECT_EQ(brute_force_max(gen, store, model, obj), 8.0);
  // With b = 1 the right side of each "or" is true and x is no longer restricted, so x = (3, 3, 3)
  // gives 9.
  model.back().values = {0.0, 1.0};
  EXPECT_EQ(brute_force_max(gen, store, model, obj), 9.0);
}

TEST_F(ModelTruth, CountOfComparisonsIsAConjunction) {
  const Value& c2 = constraint(1);
  Value eq = Value::dict();
  // The parser delivers c2 as a constraint node, while comparison_truth_var wants a binop marked
  // boolean. The entries are copied into a new dictionary first, so that overwriting the type
  // leaves the parsed model as it was.
  for (const auto& [k, v] : c2.as_dict().items()) eq.as_dict().set(k, v);
  eq.as_dict().set("type", Value::str("binop"));
  eq.as_dict().set("sem_type", Value::str("boolean"));
  const std::string z = gen.truth_tools().comparison_truth_var(eq, Value::dict(), ctx);
  EXPECT_EQ(z, "cmp_flag_3");
  const std::vector<Domain> model = xs();  // y fixed
  expect_exact(gen, store, z, model, [&](const auto& pt) {
    return pt.at(model[0].col) >= 1 && pt.at(model[1].col) >= 1 && pt.at(model[2].col) >= 1;
  });
}

}  // namespace

namespace {

struct RecordingSink : zarvo::LogSink {
  // Reports every level as enabled, so that debug messages are not filtered out before they reach
  // log().
  bool enabled(int) const override { return true; }
  void log(int level, const std::string& message) override { lines.emplace_back(level, message); }
  std::vector<std::pair<int, std::string>> lines;
};

TEST(TruthTrace, AuxVarNodesAreRegisteredOnceAndTraced) {
  SparseState gen;
  TestEval eval(gen, Value::dict());
  RecordingSink sink;
  // The last argument is true here and false in the TruthTest fixture; with it set, the builder
  // writes the debug lines that this test reads.
  TruthVars truth(gen, eval, sink, true);
  ConstraintBuildState store;
  ConstraintBuildContext ctx(store, gen.comparison_truth_cache, gen.bool_subtree_cache);
  // z is registered first and has index 0, so the column made for w gets index 1. Both numbers
  // appear in the expected messages.
  gen.add_column("z", ColumnBounds{I(0), I(1)}, 1);
  const Value fresh = node({{"type", S("aux_var")}, {"name", S("w")}, {"sem_type", S("boolean")}});
  const Value known = node({{"type", S("aux_var")}, {"name", S("z")}, {"sem_type", S("boolean")}});
  EXPECT_EQ(truth.bool_expr_var(fresh, Value(), ctx), "w");
  EXPECT_EQ(truth.bool_expr_var(known, Value(), ctx), "z");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], std::make_pair(int(zarvo::kDebug), std::string("[DEBUG] Registered aux_var node: w (idx=1)")));
  EXPECT_EQ(sink.lines[1], std::make_pair(int(zarvo::kDebug), std::string("[DEBUG] aux_var node already registered: z (idx=0)")));
  EXPECT_EQ(gen.var_names, (std::vector<std::string>{"z", "w"}));
  // aux_created was left unset in this test and must stay so: registering an aux_var node does not
  // go through the counter behind the _baux names. The store stays empty as well, since such a
  // node brings a column but no rows.
  EXPECT_FALSE(gen.aux_created);
  EXPECT_TRUE(store.ub.rhs.empty() && store.eq.rhs.empty());
}

}  // namespace
