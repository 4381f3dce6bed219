// Row store, matrix finalisation, objective, linear sides, bounds, big-M and
// the linearisers, over a small stand-in evaluator: numbers, names (iterator
// bindings, columns, numeric data), + - * /, negation, parentheses, indexed
// names written name_i, ground comparisons and integer ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "opl/model_parser.hpp"
#include "sparse/vars/bounds.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/generator.hpp"
#include "sparse/eval/linear_forms.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/rows/rows.hpp"
#include "node_builder.hpp"

using namespace zarvo;
using namespace zarvo::sparse;
using zarvo::sparse::testing::node;

namespace {

// Wraps a literal as a string Value, so the node builders below read like the dictionaries the
// parser would hand over.
Value S(const char* s) { return Value::str(s); }
Value inum(std::int64_t v) { return node({{"type", S("number")}, {"value", Value::integer(v)}}); }
Value nm(const char* n) { return node({{"type", S("name")}, {"value", S(n)}}); }
// Tags each binop with sem_type "boolean", arithmetic ones included. TestEval does not read the
// tag and decides by op alone, so the same builder serves x + 3 and x <= 3.
Value bin(const char* op, Value l, Value r) {
  return node({{"type", S("binop")}, {"op", S(op)}, {"left", l}, {"right", r}, {"sem_type", S("boolean")}});
}
Value paren(Value e) { return node({{"type", S("parenthesized_expression")}, {"expression", e}}); }
// Holds exactly one dimension. The evaluator turns x with the index i bound to 2 into the column
// name x_2, so the fixtures must declare their columns under such names.
Value idx(const char* n, Value dim) {
  return node({{"type", S("indexed_name")}, {"name", S(n)}, {"dimensions", Value::list_of({dim})}});
}
Value ref(const char* i) { return node({{"type", S("name_reference_index")}, {"name", S(i)}}); }
Value range(Value start, Value end) { return node({{"type", S("range_specifier")}, {"start", start}, {"end", end}}); }
Value iter(const char* i, Value rng) { return node({{"iterator", S(i)}, {"range", rng}}); }
// The index_constraint key is set only when a filter is given, so an unfiltered sum has no such
// key at all instead of one holding None.
Value sum(std::vector<Value> iterators, Value body, Value filter = Value()) {
  Value s = node({{"type", S("sum")}, {"iterators", Value::list(std::move(iterators))}, {"expression", body}});
  if (!filter.is_none()) s.as_dict().set("index_constraint", filter);
  return s;
}
Value constraint(const char* op, Value l, Value r) {
  return node({{"type", S("constraint")}, {"op", S(op)}, {"left", l}, {"right", r}});
}
// Follows the same rule as sum: without a filter the index_constraint key stays absent.
Value forall(std::vector<Value> iterators, Value inner, Value filter = Value()) {
  Value f = node({{"type", S("forall_constraint")}, {"iterators", Value::list(std::move(iterators))}, {"constraint", inner}});
  if (!filter.is_none()) f.as_dict().set("index_constraint", filter);
  return f;
}

bool is_cmp(const std::string& op) {
  return op == "<=" || op == ">=" || op == "==" || op == "!=" || op == "<" || op == ">";
}

// The stand-in evaluator.
class TestEval : public EvalServices {
 public:
  // Keeps a reference to the state and copies nothing, so columns added during a test are visible
  // to later evaluations. The state must outlive the evaluator.
  explicit TestEval(SparseState& gen) : gen_(gen) {}

  // Evaluates bottom-up into a linear form: coeffs maps column names to factors and value holds
  // the constant part. A value that is not a number marks a result that could not be reduced, and
  // callers have to test for that before using it as a constant.
  LinearForm eval_expr(const Value& e, const Value& env) override {
    const std::string kind = py_str(subscript(e, "type"));
    if (kind == "number") return LinearForm(Value::real(py_float(subscript(e, "value"))));
    if (kind == "name") return name_form(py_str(subscript(e, "value")), env);
    if (kind == "indexed_name") return name_form(multi_indexed_var_name(e, env, true), env);
    if (kind == "parenthesized_expression") return eval_expr(subscript(e, "expression"), env);
    if (kind == "uminus") return scaled(eval_expr(subscript(e, "value"), env), -1.0);
    if (kind == "binop") {
      const std::string op = py_str(subscript(e, "op"));
      LinearForm l = eval_expr(subscript(e, "left"), env);
      LinearForm r = eval_expr(subscript(e, "right"), env);
      if (is_cmp(op)) {
        // A comparison has a truth value here only if both sides are free of columns and numeric.
        // Otherwise the result is a string value without coefficients, which
        // ComparisonBodiesAreCountedOrRefused relies on to get its SemanticError.
        if (!l.coeffs.empty() || !r.coeffs.empty() || !l.value.is_number() || !r.value.is_number())
          return LinearForm(S("symbolic comparison"));
        double a = l.value.to_double(), b = r.value.to_double();
        bool t = op == "<=" ? a <= b : op == ">=" ? a >= b : op == "==" ? a == b : op == "!=" ? a != b
                 : op == "<" ? a < b : a > b;
        // Truth becomes 1.0 or 0.0, so a comparison can be a filter or a summand: adding i > 1
        // over i = 1..3 gives 0 + 1 + 1 = 2.
        return LinearForm(Value::real(t ? 1.0 : 0.0));
      }
      if (op == "+" || op == "-") {
        double f = op == "+" ? 1.0 : -1.0;
        // The right side is merged into the left with factor f, and add sums onto an entry already
        // there. For x - x the entry ends at 0.0 but stays in the map, which the Folds cases
        // expect.
        for (const auto& [n, v] : r.coeffs.items()) l.coeffs.add(n, f * v);
        // One non-numeric side makes the whole constant symbolic, so an unresolved part is not
        // lost in a plausible number.
        if (l.value.is_number() && r.value.is_number()) l.value = Value::real(l.value.to_double() + f * r.value.to_double());
        else l.value = S("symbolic");
        return l;
      }
      if (op == "*") {
        // The side without coefficients is the factor: 2 * y takes this branch and y * 2 the next.
        // Two sides that both hold columns are refused, since a linear form cannot express their
        // product.
        if (l.coeffs.empty()) return scaled(r, l.value.to_double());
        if (r.coeffs.empty()) return scaled(l, r.value.to_double());
        throw SemanticError("non-linear product");
      }
      if (op == "/") return scaled(l, 1.0 / r.value.to_double());
    }
    // Reached by unknown node kinds and also by a binop whose operator matched none of the
    // branches, such as "=>".
    throw NotImplementedError("test evaluator: " + kind);
  }
  // Handles two index kinds: a literal, whose value is returned directly, and an iterator name,
  // which must be bound in env. An unbound name is an error, because guessing an index would build
  // the name of another column.
  Value eval_index_expr(const Value& dim, const Value& env) override {
    if (get(dim, "type") == S("number_literal_index")) return subscript(dim, "value");
    if (get(dim, "type") == S("name_reference_index")) {
      const Value* v = env.is_dict() ? env.as_dict().find(subscript(dim, "name")) : nullptr;
      if (!v) throw SemanticError("unbound index " + py_str(subscript(dim, "name")));
      return *v;
    }
    throw NotImplementedError("test evaluator: index kind");
  }
  // Searches in a fixed order: the environment, then the columns, then the data. The environment
  // is consulted only for names without indices, so an iterator can hide a column of the same name
  // but x[i] goes straight on to the columns.
  LookupResult lookup_var_or_param(const std::string& name, const Value& indices, const Value& env) override {
    if (indices.is_none() && env.is_dict())
      if (const Value* v = env.as_dict().find(Value::str(name))) return {false, *v, false};
    std::string col = name;
    if (!indices.is_none())
      for (const Value& i : py_iter(indices)) {
        // Builds the flat key: x with indices 1 and 2 becomes x_1_2, the form in which columns and
        // indexed data are stored here.
        col += '_';
        col += py_str(i);
      }
    if (gen_.var_indices.contains(col)) return {true, Value::str(col), false};
    if (const Value* d = gen_.data_dict.as_dict().find(Value::str(col))) return {false, *d, false};
    throw SemanticError("Parameter or variable '" + name + "' with indices " + py_repr(indices) +
                        " not found in environment.");
  }
  std::optional<std::int64_t> resolve_tuple_index_varname(const std::string&) override { return std::nullopt; }
  // Lists one environment for each combination of iterator values, the last iterator running
  // fastest. Filters are not applied here; that is left to the callers.
  std::vector<Value> iterate_iterators_dynamic(const Value& iterators, const Value& outer) override {
    std::vector<Value> out;
    std::vector<Value> specs = py_iter(iterators);
    // Recursion depth k has iterators 0 to k-1 already bound. At k equal to the number of
    // iterators the environment is complete and is collected.
    std::function<void(std::size_t, const Value&)> walk = [&](std::size_t k, const Value& env) {
      if (k == specs.size()) {
        out.push_back(env);
        return;
      }
      const Value& rng = subscript(specs[k], "range");
      // The limits are evaluated under the environment built so far, so an inner range may depend
      // on an outer iterator, as in i in 1..n, j in i..n.
      auto lo = static_cast<std::int64_t>(eval_expr(subscript(rng, "start"), env).value.to_double());
      auto hi = static_cast<std::int64_t>(eval_expr(subscript(rng, "end"), env).value.to_double());
      // The range includes both ends. With lo above hi the loop does not run, so an empty domain
      // gives no environment and the body of the sum is not looked at.
      for (std::int64_t v = lo; v <= hi; ++v) {
        // A new mapping for each value keeps the collected environments independent. Binding into
        // one shared mapping would leave them showing the last value.
        Value env2 = Value::dict();
        for (const auto& [key, val] : env.as_dict().items()) env2.as_dict().set(key, val);
        env2.as_dict().set(subscript(specs[k], "iterator"), Value::integer(v));
        walk(k + 1, env2);
      }
    };
    // An outer environment that is not a dictionary, such as the default Value(), is replaced by
    // an empty one, because walk reads env as a dictionary.
    walk(0, outer.is_dict() ? outer : Value::dict());
    return out;
  }
  std::string multi_indexed_var_name(const Value& e, const Value& env, bool evaluate) override {
    std::string col = py_str(subscript(e, "name"));
    for (const Value& d : py_iter(subscript(e, "dimensions"))) {
      // A literal dimension is resolved whatever evaluate says. Another kind is resolved only with
      // evaluate set, and otherwise contributes an empty Value.
      Value v = evaluate || get(d, "type") == S("number_literal_index") ? eval_index_expr(d, env) : Value();
      col += '_';
      col += py_str(v);
    }
    return col;
  }

 private:
  // Resolves in the order binding, column, data. A bound iterator or data entry gives a constant,
  // a column gives itself with factor 1, and a name found nowhere raises instead of counting as 0.
  LinearForm name_form(const std::string& n, const Value& env) {
    if (env.is_dict())
      if (const Value* v = env.as_dict().find(Value::str(n))) return LinearForm(*v);
    if (gen_.var_indices.contains(n)) {
      LinearForm f;
      f.coeffs.add(n, 1.0);
      return f;
    }
    if (const Value* d = gen_.data_dict.as_dict().find(Value::str(n)))
      return LinearForm(d->is_number() ? Value::real(d->to_double()) : *d);
    throw SemanticError("Unresolved name '" + n + "' in expression (missing parameter or variable)");
  }
  // Multiplies factors and constant alike. A non-numeric value is left as it is, so it still shows
  // as unreduced after scaling. The form is taken by value, so the caller's copy is unchanged.
  static LinearForm scaled(LinearForm f, double k) {
    f.coeffs.scale(k);
    if (f.value.is_number()) f.value = Value::real(f.value.to_double() * k);
    return f;
  }
  SparseState& gen_;
};

// Reports each level as enabled, so no message is filtered out and tests can assert both that a
// warning came once and that none came.
class RecordingLog : public LogSink {
 public:
  bool enabled(int) const override { return true; }
  void log(int level, const std::string& m) override { messages.emplace_back(level, m); }
  std::vector<std::pair<int, std::string>> messages;
};

// A generator state with the given columns (name, lower, upper) and data.
struct Fixture {
  // Declared before eval on purpose: members are initialised in declaration order, and eval binds
  // a reference to gen.
  SparseState gen;
  TestEval eval{gen};
  RecordingLog log;
  Fixture(std::vector<std::tuple<const char*, Value, Value>> columns = {}, Value data = Value::dict()) {
    gen.data_dict = data;
    // The syntax tree starts with an empty list of declarations, so code that looks up a declared
    // type finds a valid list with nothing in it.
    gen.ast = node({{"declarations", Value::list()}});
    // A column's index is its position in the argument list, which is why the tests can write
    // expected rows by position. Tests that need whole-valued columns set gen.integrality
    // themselves afterwards.
    for (auto& [n, lo, hi] : columns) gen.add_column(n, ColumnBounds{lo, hi}, 0);
    // The objective vector must have one entry per column; AuxiliaryBinariesAndRecognisers checks
    // that it still does after columns are added.
    gen.c.assign(gen.var_names.size(), 0.0);
  }
  // A new tool is built at each call, but all of them work on the same gen, so rows and columns
  // written through one are found in gen afterwards.
  LinearForms forms() { return LinearForms(gen, eval); }
  Bounds bounds() { return Bounds(gen, eval, log); }
};

// Both bounds are None, meaning unbounded on either side. Tests that depend on a finite big-M list
// their columns with explicit bounds instead.
std::vector<std::tuple<const char*, Value, Value>> free_cols(std::initializer_list<const char*> names) {
  std::vector<std::tuple<const char*, Value, Value>> out;
  for (const char* n : names) out.emplace_back(n, Value(), Value());
  return out;
}

// Gives an ordered copy, so the comparison does not depend on the order of insertion. Entries with
// factor 0.0 are kept and have to appear in the expected map.
std::map<std::string, double> as_map(const Coeffs& c) {
  std::map<std::string, double> out;
  for (const auto& [n, v] : c.items()) out[n] = v;
  return out;
}

}  // namespace

// ------------------------------------------------------------------ rows

TEST(SparseRows, EntriesAreSummedSortedAndCut) {
  ConstraintBuildState st;
  // Column 3 cancels to 0 and is dropped, column 1 adds up to 2.5. Columns 0 and 2 sit at exactly
  // 1e-12 in size and go, while column 4 is one step above and stays: the cut removes sizes up to
  // and including 1e-12. The last argument is the number of columns.
  append_sparse_entries(st, {{3, 1.0}, {1, 2.0}, {3, -1.0}, {0, 1e-12}, {2, -1e-12}, {4, 1.0000000000000002e-12},
                             {1, 0.5}},
                        7.0, "ub", 5);
  EXPECT_EQ(st.ub.rows, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(st.ub.cols, (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(st.ub.data, (std::vector<double>{2.5, 1.0000000000000002e-12}));
  EXPECT_EQ(st.ub.rhs, (std::vector<double>{7.0}));
}

// Each block counts its own rows, and a row without entries still takes a number and a right-hand
// side. The entry 3.0 therefore lands in "ub" row 1, behind the empty row 0; skipping the empty
// row would pair it with the wrong right-hand side.
TEST(SparseRows, BlocksNumberTheirRowsAndEmptyRowsCount) {
  ConstraintBuildState st;
  append_sparse_entries(st, {}, 1.0, "ub", 2);
  append_sparse_row(st, {0.0, -0.0}, 2.0, "eq");
  append_sparse_row(st, {0.0, 3.0}, 3.0, "ub");
  EXPECT_EQ(st.ub.next_row, 2);
  EXPECT_EQ(st.eq.next_row, 1);
  EXPECT_EQ(st.ub.rows, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(st.eq.rows.empty());
  EXPECT_EQ(st.eq.rhs, (std::vector<double>{2.0}));
}

// Three kinds of bad input are tried on one build state: an unknown sense (case matters, so "EQ"
// fails), a column index outside the given width on either end, and a name that is no column.
TEST(SparseRows, BadInputStoresNothing) {
  ConstraintBuildState st;
  try {
    append_sparse_entries(st, {{0, 1.0}}, 1.0, "EQ", 1);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported sparse row sense: EQ");
  }
  // With a width of 1 only column 0 exists. The first entry is valid, so this also shows that an
  // entry is not stored before the later ones have been checked.
  EXPECT_THROW(append_sparse_entries(st, {{0, 1.0}, {1, 1.0}}, 1.0, "ub", 1), IndexError);
  EXPECT_THROW(append_sparse_entries(st, {{-1, 1.0}}, 1.0, "ub", 1), IndexError);
  Fixture f(free_cols({"x"}));
  Coeffs coefs;
  coefs.add("x", 1.0);
  // The valid x comes first and the unknown y second, so a row written name by name would leave a
  // trace that the last check finds.
  coefs.add("y", 1.0);
  EXPECT_THROW(append_sparse_coef_row(f.gen, st, coefs, 1.0, "ub"), SemanticError);
  EXPECT_TRUE(st.ub.rhs.empty() && st.eq.rhs.empty() && st.ub.data.empty());
}

// Covers the replacement of > and < by >= and <= with a moved right-hand side. The third argument
// says whether the side takes only whole values, which decides between a small shift and rounding.
TEST(SparseRows, StrictComparisons) {
  // Continuous sides are shifted by BOOL_EPS.
  EXPECT_EQ(strict_adjusted_rhs(">", 5, false), (std::pair<std::string, double>{">=", 5.0 + 1e-6}));
  EXPECT_EQ(strict_adjusted_rhs("<", 4.0, false), (std::pair<std::string, double>{"<=", 4.0 - 1e-6}));
  // The non-strict operators and the two equalities pass through unchanged even with whole values;
  // only strict operators are adjusted.
  for (const char* op : {">=", "<=", "==", "!="}) EXPECT_EQ(strict_adjusted_rhs(op, 3, true).first, op);
  // Checks the printed form as well: the shifted bound must read 5.000001, without trailing digits
  // from binary rounding.
  EXPECT_EQ(float_repr(strict_adjusted_rhs(">", 5, false).second), "5.000001");
  EXPECT_EQ(float_repr(strict_adjusted_rhs("<", 4.0, false).second), "3.999999");
  // Whole-valued sides are rounded to the next whole bound.
  struct Case {
    const char* op;
    double rhs, expected;
  };
  // For > the result is the least whole number above the bound: 4 gives 5, 4.5 gives 5, -0.5 gives
  // 0. For < it is the greatest one below: 10 gives 9, 9.2 gives 9, -2.5 gives -3. A bound that is
  // itself whole must move by a full 1.
  for (const Case& c : {Case{">", 4, 5}, Case{">", 4.5, 5}, Case{">", -0.5, 0}, Case{"<", 10, 9}, Case{"<", 9.2, 9},
                        Case{"<", 0, -1}, Case{"<", -2.5, -3}})
    EXPECT_EQ(strict_adjusted_rhs(c.op, c.rhs, true).second, c.expected) << c.op << " " << c.rhs;
}

// The gap tells how far from 0 the nearest value on either side lies. Used as a threshold it cuts
// off no value the side can take.
TEST(SparseRows, SeparationOfTruthValues) {
  // q = L + constant on a whole-valued L: q > 0 is q >= above, q < 0 is q <= -below.
  struct Case {
    double constant, above, below;
  };
  // With constant -2.5 the values run ..., -0.5, 0.5, ..., so both gaps are 0.5. With 0.25 they
  // run ..., -0.75, 0.25, ..., so the gap is 0.25 above and 0.75 below. A whole constant can hit 0
  // itself, and the next values are 1 away.
  for (const Case& c : {Case{0, 1, 1}, Case{-3, 1, 1}, Case{-2.5, 0.5, 0.5}, Case{0.25, 0.25, 0.75}}) {
    const rules::Gap g = rules::separation(c.constant, true);
    EXPECT_DOUBLE_EQ(g.above, c.above) << c.constant;
    EXPECT_DOUBLE_EQ(g.below, c.below) << c.constant;
  }
  // For a side that is not whole-valued the constant says nothing about reachable values, so both
  // gaps are the fixed 1e-6.
  const rules::Gap g = rules::separation(0.25, false);
  EXPECT_EQ(g.above, 1e-6);
  EXPECT_EQ(g.below, 1e-6);
}

TEST(SparseRows, GapFittedToTheValuesOfTheSide) {
  // A side whose every value lies above 0 (below 0) reads "q > 0" ("q < 0") from its least
  // (up to its largest) value; a range that reaches 0 or crosses it keeps the gap.
  using Opt = std::optional<double>;
  struct Case {
    Opt low, high;
    double above, below;
  };
  const rules::Gap eps{1e-6, 1e-6};
  // The gap is only ever reduced. A least value of 5e-7 lies inside the gap of 1e-6 and would be
  // lost, so above becomes 5e-7; a least value of 2e-6 lies outside and changes nothing. A missing
  // end counts as unbounded and leaves its side of the gap alone.
  for (const Case& c : {Case{5e-7, 5e-7, 5e-7, 1e-6}, Case{-5e-7, -5e-7, 1e-6, 5e-7}, Case{2e-6, 3.0, 1e-6, 1e-6},
                        Case{-3.0, -2e-6, 1e-6, 1e-6}, Case{-1.0, 1.0, 1e-6, 1e-6}, Case{0.0, 0.0, 1e-6, 1e-6},
                        Case{3e-7, std::nullopt, 3e-7, 1e-6}, Case{std::nullopt, -3e-7, 1e-6, 3e-7},
                        Case{std::nullopt, std::nullopt, 1e-6, 1e-6}}) {
    const rules::Gap g = rules::fitted_gap(eps, c.low, c.high);
    // The -99 and 99 stand for a missing end in the failure message only and play no part in the
    // check.
    EXPECT_EQ(g.above, c.above) << c.low.value_or(-99) << " " << c.high.value_or(99);
    EXPECT_EQ(g.below, c.below) << c.low.value_or(-99) << " " << c.high.value_or(99);
  }
  // A whole-valued side's rounded gap is never widened.
  const rules::Gap whole = rules::fitted_gap(rules::separation(0.0, true), 2.0, 5.0);
  EXPECT_EQ(whole.above, 1.0);
}

// Fills the store through all three entry points and then pins the complete script text, so any
// change in wording, order or number format shows up here.
TEST(SparseRows, FinalisationWorkedExample) {
  Fixture f(free_cols({"x", "y"}));
  ConstraintBuildState st;
  Coeffs eq;
  // Added with y before x on purpose: the finished row must still be ordered by column, which is
  // why the script shows columns [0, 1] with data [1.0, -1.0].
  eq.add("y", -1.0);
  eq.add("x", 1.0);
  append_sparse_coef_row(f.gen, st, eq, 0.0, "eq");
  append_sparse_row(st, {1.0, 1.0}, 4.0, "ub");
  append_sparse_entries(st, {{0, -1.0}}, -1.0, "ub", 2);
  finalize_constraint_state(f.gen, st);
  // The order of the lines matters when the script runs: the triplet lists and right-hand sides
  // must exist before the csr_matrix lines that use them.
  EXPECT_EQ(f.gen.scipy_code_lines, (std::vector<std::string>{
      "from scipy.sparse import csr_matrix", "A_eq_rows = [0, 0]", "A_eq_cols = [0, 1]", "A_eq_data = [1.0, -1.0]",
      "b_eq = [0.0]", "A_ub_rows = [0, 0, 1]", "A_ub_cols = [0, 1, 0]", "A_ub_data = [1.0, 1.0, -1.0]",
      "b_ub = [4.0, -1.0]",
      "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(1, 2)) if len(b_eq) > 0 else None",
      "A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(2, 2)) if len(b_ub) > 0 else None"}));
  // The generator's own rows have to describe the same matrix as the script text, including the
  // explicit 0.0 for y in the second "ub" row.
  EXPECT_EQ(py_repr(dense_rows(f.gen.eq_rows, 2)), "[[1.0, -1.0]]");
  EXPECT_EQ(py_repr(dense_rows(f.gen.ub_rows, 2)), "[[1.0, 1.0], [-1.0, 0.0]]");
  EXPECT_EQ(f.gen.b_ub, (std::vector<double>{4.0, -1.0}));
}

// Rows without any nonzero entry must not vanish: they still take part in the shape and in b_ub,
// so the matrix and its right-hand side keep the same height.
TEST(SparseRows, FinalisationOfAnEmptyBuildAndOfAllZeroRows) {
  Fixture f(free_cols({"x", "y", "z"}));
  ConstraintBuildState st;
  append_sparse_row(st, {0.0}, 1.0, "ub");
  append_sparse_row(st, {}, 2.0, "ub");
  finalize_constraint_state(f.gen, st);
  // The indices below follow the line order of the worked example: 0 is the import, 1 to 4 the
  // "eq" lists and b_eq, 5 to 8 the "ub" lists and b_ub, 9 and 10 the two matrices.
  const auto& l = f.gen.scipy_code_lines;
  EXPECT_EQ(l[1], "A_eq_rows = []");
  EXPECT_EQ(l[4], "b_eq = []");
  EXPECT_EQ(l[5], "A_ub_rows = []");
  EXPECT_EQ(l[8], "b_ub = [1.0, 2.0]");
  EXPECT_NE(l[9].find("shape=(0, 3))"), std::string::npos);
  // No triplet was stored, so the height 2 can come only from the count of right-hand sides, and
  // the width 3 from the columns.
  EXPECT_NE(l[10].find("shape=(2, 3))"), std::string::npos);
  EXPECT_EQ(f.gen.ub_rows.size(), 2u);
  EXPECT_TRUE(f.gen.eq_rows.empty());
}

// A writer that puts triplets straight into the store may name one cell
// twice: the script (scipy sums duplicates) and the generator's rows must
// hold the same summed matrix.
TEST(SparseRows, DuplicateTripletsAreSummedForScriptAndProblemAlike) {
  Fixture f(free_cols({"x", "y"}));
  ConstraintBuildState st;
  // The triplets name cell (0, 1) twice, with 2.0 and 3.0, and row 0 is not in column order. The
  // finished rows must be [1, 5] and [4, 0].
  st.ub.rows = {0, 0, 0, 1};
  st.ub.cols = {1, 0, 1, 0};
  st.ub.data = {2.0, 1.0, 3.0, 4.0};
  st.ub.rhs = {1.0, 2.0};
  // Set by hand because the rows were written past the append functions, which would otherwise
  // keep the count.
  st.ub.next_row = 2;
  finalize_constraint_state(f.gen, st);
  EXPECT_EQ(py_repr(dense_rows(f.gen.ub_rows, 2)), "[[1.0, 5.0], [4.0, 0.0]]");
  EXPECT_EQ(f.gen.scipy_code_lines[5], "A_ub_rows = [0, 0, 1]");
  EXPECT_EQ(f.gen.scipy_code_lines[6], "A_ub_cols = [0, 1, 0]");
  EXPECT_EQ(f.gen.scipy_code_lines[7], "A_ub_data = [1.0, 5.0, 4.0]");
}

TEST(SparseRows, TripletOutsideItsBlockFailsBeforeWriting) {
  // One right-hand side means one row, and the fixture has two columns. So row 1 in the first
  // round and column 2 in the second are each the first index past the end.
  for (auto [row, col] : {std::pair<std::int64_t, std::int64_t>{1, 0}, {0, 2}}) {
    Fixture f(free_cols({"x", "y"}));
    ConstraintBuildState st;
    st.eq.rows = {row};
    st.eq.cols = {col};
    st.eq.data = {1.0};
    st.eq.rhs = {0.0};
    EXPECT_THROW(finalize_constraint_state(f.gen, st), IndexError);
    // The check has to come before output starts, otherwise half a script would be left behind.
    EXPECT_TRUE(f.gen.scipy_code_lines.empty());
  }
}

// ------------------------------------------------------------- objective

namespace {
// Builds a state whose syntax tree holds just an objective. The vector c is emptied so that its
// later content comes from build_objective and not from the fixture's zeros.
Fixture objective_fixture(Value sense, Value expression, std::initializer_list<const char*> cols,
                          Value data = Value::dict()) {
  Fixture f(free_cols(cols), data);
  f.gen.ast.as_dict().set("objective", node({{"type", sense}, {"expression", expression}}));
  f.gen.c.clear();
  return f;
}
}  // namespace

// The solver side minimises, so maximising 3x + 2 stores -3 for x. The offset keeps its own sign
// at 2.0, so code that rebuilds the objective value must undo the negation for c alone.
TEST(SparseObjective, MaximisationNegatesCButNotTheOffset) {
  Fixture f = objective_fixture(S("maximize"), bin("+", bin("*", inum(3), nm("x")), inum(2)), {"x", "y"});
  f.forms().build_objective();
  // The column y does not occur in the objective, and its 0.0 turns into -0.0 under the negation.
  // The printed text keeps that sign.
  EXPECT_EQ(f.gen.scipy_code_lines,
            (std::vector<std::string>{"# Objective vector c", "c = [-3.0, -0.0]", "objective_offset = 2.0"}));
  EXPECT_EQ(f.gen.obj_const_offset, 2.0);
  ASSERT_EQ(f.gen.meta_lines.size(), 1u);
  EXPECT_EQ(f.gen.meta_lines[0].second, MetaLine::Objective);
}

// Minimises 5 minus the sum of x[i] + 2 over i = 1..3 without i = 2. Terms 1 and 3 remain, so c is
// [-1, 0, -1] and the offset is 5 - (2 + 2) = 1.
TEST(SparseObjective, SumWithFilterAndConstants) {
  Value body = bin("+", idx("x", ref("i")), inum(2));
  Value s = sum({iter("i", range(inum(1), nm("n")))}, body, bin("!=", nm("i"), inum(2)));
  Value data = Value::dict();
  data.as_dict().set("n", Value::integer(3));
  Fixture f = objective_fixture(S("minimize"), bin("-", inum(5), s), {"x_1", "x_2", "x_3"}, data);
  f.forms().build_objective();
  // The model's range 1..n includes n, while Python's range leaves out its end, hence the n + 1 in
  // the text.
  EXPECT_EQ(f.gen.scipy_code_lines[1], "# Symbolic objective: sum((x[i] + 2) for i in range(1, n + 1))");
  EXPECT_EQ(f.gen.c, (std::vector<double>{-1.0, 0.0, -1.0}));
  EXPECT_EQ(f.gen.obj_const_offset, 5.0 - 4.0);
}

// A difference of sums is taken apart and the second sum enters with factor -1. Any product
// involving a sum is refused, whether the sum stands left, right or on both sides.
TEST(SparseObjective, SumMinusSumAndUnsupportedOperators) {
  Value sx = sum({iter("i", range(inum(1), inum(2)))}, idx("x", ref("i")));
  Value sy = sum({iter("i", range(inum(1), inum(1)))}, idx("y", ref("i")));
  Fixture f = objective_fixture(S("minimize"), bin("-", sx, sy), {"x_1", "x_2", "y_1"});
  f.forms().build_objective();
  EXPECT_EQ(f.gen.c, (std::vector<double>{1.0, 1.0, -1.0}));
  for (Value bad : {bin("*", sx, inum(2)), bin("*", inum(2), sx), bin("*", sx, sy)}) {
    Fixture g = objective_fixture(S("minimize"), bad, {"x_1", "x_2", "y_1"});
    try {
      g.forms().build_objective();
      FAIL();
    } catch (const SemanticError& e) {
      EXPECT_EQ(e.message(), "Unsupported operator in objective binop: *"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
    }
  }
}

// An objective term that cannot be placed must stop the build, since a dropped term would give a
// wrong optimum without any sign of it.
TEST(SparseObjective, LostTermsAreErrors) {
  // A coefficient of a name that is no column, and a symbolic constant.
  struct BadEval : TestEval {
    using TestEval::TestEval;
    bool symbolic = false;
    LinearForm eval_expr(const Value&, const Value&) override {
      LinearForm f(symbolic ? S("p[k]") : Value::real(0.0));
      if (!symbolic) f.coeffs.add("ghost", 1.0);
      return f;
    }
  };
  for (bool symbolic : {false, true}) {
    Fixture f = objective_fixture(S("minimize"), nm("x"), {"x"});
    // This evaluator ignores the expression and returns the prepared form. It is passed to
    // LinearForms directly, because f.forms() would use the fixture's ordinary evaluator.
    BadEval bad(f.gen);
    bad.symbolic = symbolic;
    EXPECT_THROW(LinearForms(f.gen, bad).build_objective(), SemanticError);
    EXPECT_EQ(f.gen.scipy_code_lines.size(), 1u);  // only the heading
  }
}

// ----------------------------------------------------------- linear sides

TEST(SparseLinearSides, Folds) {
  Fixture f(free_cols({"x", "y"}), [] {
    Value d = Value::dict();
    d.as_dict().set("p", Value::boolean(true));
    return d;
  }());
  Value env = Value::dict();
  env.as_dict().set("i", Value::integer(3));
  struct Case {
    Value expr;
    double sign;
    std::map<std::string, double> coefs;
    double constant;
  };
  // The sign multiplies factors and constant together: x + 3 with -1 becomes -x - 3. In 5 - (x -
  // 2) the parenthesis is folded with reversed sign, giving -x + 7. The cancelled x - x keeps x at
  // 0.0, and a number node without a value counts as 0.
  const Case cases[] = {
      {bin("+", nm("x"), inum(3)), 1, {{"x", 1.0}}, 3.0},
      {bin("+", nm("x"), inum(3)), -1, {{"x", -1.0}}, -3.0},
      {bin("-", inum(5), paren(bin("-", nm("x"), inum(2)))), 1, {{"x", -1.0}}, 7.0},
      {bin("-", nm("x"), nm("x")), 1, {{"x", 0.0}}, 0.0},
      {nm("i"), 1, {}, 3.0},
      {nm("p"), 1, {}, 1.0},
      {node({{"type", S("number")}}), 1, {}, 0.0},
      {bin("*", inum(2), nm("y")), -1, {{"y", -2.0}}, 0.0},
  };
  for (const Case& c : cases) {
    LinearSide side = f.forms().accumulate_sum_to_dict(c.expr, env, c.sign);
    EXPECT_EQ(as_map(side.coeffs), c.coefs);
    EXPECT_EQ(side.constant, c.constant);
  }
  // A name that resolves to nothing raises, both alone and as a factor in a product. Treating it
  // as 0 would drop the term.
  EXPECT_THROW(f.forms().accumulate_sum_to_dict(nm("nobody"), env), SemanticError);
  EXPECT_THROW(f.forms().accumulate_sum_to_dict(bin("*", nm("q"), nm("x")), env), SemanticError);
}

// Covers sums on their own, on either side of + and -, under a sign, with a filter and with an
// empty domain, followed by the operators that are refused.
TEST(SparseLinearSides, SumsAndSumsInAdditions) {
  Fixture f(free_cols({"x_1", "x_2", "x_3", "y_1", "y_2", "y_3", "z"}));
  auto sx = [](std::int64_t hi, Value body) { return sum({iter("i", range(inum(1), inum(hi)))}, body); };
  Value xi = idx("x", ref("i"));
  // The constant in the body is counted once per term: 2x[i] + 1 over three values gives a
  // constant of 3.
  LinearSide s = f.forms().accumulate_sum_to_dict(sx(3, bin("+", bin("*", inum(2), xi), inum(1))), Value());
  EXPECT_EQ(as_map(s.coeffs), (std::map<std::string, double>{{"x_1", 2.0}, {"x_2", 2.0}, {"x_3", 2.0}}));
  EXPECT_EQ(s.constant, 3.0);
  s = f.forms().accumulate_sum_to_dict(bin("+", sx(3, xi), sx(3, idx("y", ref("i")))), Value());
  EXPECT_EQ(s.coeffs.size(), 6u);
  s = f.forms().accumulate_sum_to_dict(bin("-", sx(2, xi), sx(2, xi)), Value());
  EXPECT_EQ(as_map(s.coeffs), (std::map<std::string, double>{{"x_1", 0.0}, {"x_2", 0.0}}));
  // The sign -1 applies to the whole of 10 - (x_1 + x_2), so the sum's factors turn positive and
  // the constant becomes -10.
  s = f.forms().accumulate_sum_to_dict(bin("-", inum(10), sx(2, xi)), Value(), -1);
  EXPECT_EQ(as_map(s.coeffs), (std::map<std::string, double>{{"x_1", 1.0}, {"x_2", 1.0}}));
  EXPECT_EQ(s.constant, -10.0);
  s = f.forms().accumulate_sum_to_dict(bin("-", nm("z"), sx(2, xi)), Value());
  EXPECT_EQ(as_map(s.coeffs), (std::map<std::string, double>{{"x_1", -1.0}, {"x_2", -1.0}, {"z", 1.0}}));
  // A filter, and an empty domain.
  s = f.forms().accumulate_sum_to_dict(sum({iter("i", range(inum(1), inum(3)))}, xi, bin(">=", nm("i"), inum(2))),
                                       Value());
  // The filter i >= 2 removes the first term, and x_1 is absent from the map, not present with
  // 0.0.
  EXPECT_EQ(as_map(s.coeffs), (std::map<std::string, double>{{"x_2", 1.0}, {"x_3", 1.0}}));
  // The range 3..1 is empty, so the unresolvable name in the body is not evaluated and raises
  // nothing.
  s = f.forms().accumulate_sum_to_dict(sum({iter("i", range(inum(3), inum(1)))}, nm("nobody")), Value());
  EXPECT_TRUE(s.coeffs.empty());
  // A product or a quotient with a sum operand is refused by its operator, and nothing is
  // added.
  const std::string hint = " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.";
  const std::pair<Value, std::string> refused[] = {
      {bin("*", sx(2, xi), inum(2)), "*"}, {bin("*", inum(2), sx(2, xi)), "*"},
      {bin("/", sx(2, xi), inum(2)), "/"}, {bin("*", sx(2, xi), sx(2, xi)), "*"}};
  for (const auto& [other, op] : refused) {
    // Called directly with its own accumulators, so that the checks after the exception can tell
    // whether a partial result was added before the refusal.
    Coeffs coefs;
    ExactSum k;
    try {
      f.forms().accumulate_binop_with_sum(other, Value(), coefs, 1.0, k);
      ADD_FAILURE() << "no error for " << op;
    } catch (const SemanticError& e) {
      EXPECT_EQ(std::string(e.what()), "Semantic Error: Unsupported operator in binop-with-sum: " + op + hint);
      // The error carries no line number, as these hand-made nodes have none.
      EXPECT_TRUE(e.lineno().is_none());
    }
    EXPECT_TRUE(coefs.empty());
    EXPECT_TRUE(k.whole());
    EXPECT_EQ(k.value(), 0.0);
  }
  // Without an operator the operator reads None.
  Value no_op = bin("*", sx(2, xi), inum(2));
  // Removes the operator after building, since bin always sets one. The refusal must still be a
  // SemanticError with a readable message, not a failed key lookup.
  no_op.as_dict().erase(Value::str("op"));
  Coeffs coefs;
  ExactSum k;
  try {
    f.forms().accumulate_binop_with_sum(no_op, Value(), coefs, 1.0, k);
    ADD_FAILURE() << "no error without an operator";
  } catch (const SemanticError& e) {
    EXPECT_EQ(e.message(), "Unsupported operator in binop-with-sum: None" + hint);
  }
  // A comparison with a sum operand is refused as well, and nothing is added.
  coefs = Coeffs();
  try {
    f.forms().accumulate_binop_with_sum(bin("<=", sx(2, xi), inum(1)), Value(), coefs, 1.0, k);
    ADD_FAILURE() << "no error for a comparison with a sum operand";
  } catch (const SemanticError& e) {
    EXPECT_EQ(e.message(), "Unsupported operator in binop-with-sum: <=" + hint);
  }
  EXPECT_TRUE(coefs.empty());
  EXPECT_EQ(k.value(), 0.0);
}

// A sum over a comparison counts how often it holds. That works only if each instance can be
// decided at once; an instance on a decision variable would need a binary column, which this path
// does not create.
TEST(SparseLinearSides, ComparisonBodiesAreCountedOrRefused) {
  Fixture f(free_cols({"x_1", "x_2", "x_3"}));
  // Ground comparisons count 1 or 0; none is skipped.
  Value ground = sum({iter("i", range(inum(1), inum(3)))}, bin(">", nm("i"), inum(1)));
  EXPECT_EQ(f.forms().accumulate_sum_to_dict(ground, Value()).constant, 2.0);
  // Each x[i] is a column, so x[i] >= 1 has no truth value yet and must raise instead of counting
  // as 0 or 1.
  Value open = sum({iter("i", range(inum(1), inum(3)))}, bin(">=", idx("x", ref("i")), inum(1)));
  EXPECT_THROW(f.forms().accumulate_sum_to_dict(open, Value()), SemanticError);
  // A filter that cannot be evaluated is an error, not a kept term.
  Value failing = sum({iter("i", range(inum(1), inum(3)))}, idx("x", ref("i")), nm("nobody"));
  EXPECT_THROW(f.forms().accumulate_sum_to_dict(failing, Value()), SemanticError);
}

// Longer than the nesting limit of the recursive cases.
TEST(SparseLinearSides, LongChainsFoldWithoutDeepRecursion) {
  Fixture f(free_cols({"x"}));
  Value e = nm("x");
  // Builds 2500 subtractions and 2500 additions of 1 in turn, all nested on the left side. They
  // cancel, so the expected constant is 0 and a lost or doubled step would show.
  for (int k = 0; k < 5000; ++k) e = bin(k % 2 ? "+" : "-", e, inum(1));
  LinearSide side = f.forms().accumulate_sum_to_dict(e, Value());
  EXPECT_EQ(as_map(side.coeffs), (std::map<std::string, double>{{"x", 1.0}}));
  EXPECT_EQ(side.constant, 0.0);
}

// ----------------------------------------------------------------- bounds

TEST(SparseBounds, PrePassNarrowsFromSingleVariableConstraints) {
  // The columns start with different declared ranges, so the test can tell apart a bound that was
  // narrowed, one that was kept and one that was missing before.
  Fixture f({{"x", Value::integer(0), Value()},
             {"b", Value::integer(0), Value::integer(1)},
             {"y_1", Value(), Value()},
             {"y_2", Value(), Value()},
             {"y_3", Value(), Value()},
             {"z", Value::integer(0), Value()}});
  Value data = Value::dict();
  data.as_dict().set("p", Value::integer(7));
  f.gen.data_dict = data;
  // The pre-pass works on the list it is given, so a copy is narrowed here and the generator's own
  // bounds serve only as the starting point.
  std::vector<ColumnBounds> bounds = f.gen.bounds;
  // For x, the bound 3 wins over 2 and the data value 7 over 10 written the other way round. The
  // strict x < 5, the comparison with z and the one with an unknown name leave x at [3, 7] and
  // raise nothing.
  Value cs = Value::list_of({
      constraint(">=", nm("x"), inum(3)), constraint(">=", nm("x"), inum(2)), constraint("<=", nm("x"), nm("p")),
      constraint("<", nm("x"), inum(5)), constraint(">=", inum(10), nm("x")), constraint("<=", nm("x"), nm("z")),
      constraint("==", nm("b"), inum(1)), constraint("<=", nm("x"), nm("unknown")),
      forall({iter("i", range(inum(1), inum(3)))}, constraint("<=", idx("y", ref("i")), inum(10)),
             bin("!=", nm("i"), inum(2))),
      forall({iter("i", range(inum(1), nm("p")))}, constraint(">=", idx("y", ref("i")), inum(0))),
      constraint("==", nm("z"), inum(-1)),
  });
  f.bounds().tighten_bounds_from_constraints(bounds, f.gen.var_indices, cs);
  // Compares printed lists, so None, a declared integer such as 0 and a derived real such as 3.0
  // are told apart. An end that was not narrowed keeps its declared form.
  auto text = [](const ColumnBounds& b) { return py_repr(Value::list_of({b.lower, b.upper})); };
  EXPECT_EQ(text(bounds[0]), "[3.0, 7.0]");
  EXPECT_EQ(text(bounds[1]), "[1.0, 1.0]");
  EXPECT_EQ(text(bounds[2]), "[None, 10.0]");
  // The filter i != 2 keeps y_2 out of the bound 10 that y_1 and y_3 receive. The forall over 1..p
  // leaves the lower ends of all three at None.
  EXPECT_EQ(text(bounds[3]), "[None, None]");
  EXPECT_EQ(text(bounds[4]), "[None, 10.0]");
  // An equality outside the bounds leaves an empty range, never a wider one.
  EXPECT_EQ(text(bounds[5]), "[0, -1.0]");
}

// The expected values follow one pattern: the larger of the greatest distance |left - right| and
// the width of the difference, plus 1.
TEST(SparseBounds, BigMFromDeclaredAndRecordedBounds) {
  Fixture f({{"x", Value::integer(0), Value::integer(5000)}, {"y", Value(), Value()}, {"b", Value::integer(0), Value::integer(1)}});
  Bounds b = f.bounds();
  // x <= 10 over x in 0..5000: |x - 10| <= 4990, width 5000.
  EXPECT_EQ(b.big_m_for_comparison(bin("<=", nm("x"), inum(10)), Value()), 5001.0);
  b.tighten_upper_bound("x", 5.0);
  // With x now in 0..5, |x - 10| is at most 10 and the width is 5, so the result is 10 + 1 = 11.
  // The recorded bound is used although the declared one is still 5000.
  EXPECT_EQ(b.big_m_for_comparison(bin("<=", nm("x"), inum(10)), Value()), 11.0);
  EXPECT_EQ(b.big_m_for_comparison(bin("<=", inum(3), inum(5)), Value()), 3.0);
  // The x on both sides cancels before the bounds are applied, leaving the constant -1 and so 1 +
  // 1 = 2. Bounding the sides separately would give a far larger value.
  EXPECT_EQ(b.big_m_for_comparison(bin("<=", nm("x"), bin("+", nm("x"), inum(1))), Value()), 2.0);
  EXPECT_EQ(b.big_m_for_comparison(bin(">=", nm("b"), inum(1)), Value()), 2.0);
  EXPECT_TRUE(f.log.messages.empty());
  // No finite bound: BIG_M_DEFAULT and one warning naming the variable.
  EXPECT_EQ(b.big_m_for_comparison(bin("<=", nm("y"), inum(1)), Value()), 1e6);
  EXPECT_EQ(b.big_m_for_comparison(bin(">=", nm("y"), inum(2)), Value()), 1e6);
  // Two comparisons on y must lead to a single warning, so the tool remembers which variables it
  // has already reported.
  ASSERT_EQ(f.log.messages.size(), 1u);
  EXPECT_EQ(f.log.messages[0].first, kWarning);
  EXPECT_NE(f.log.messages[0].second.find("'y'"), std::string::npos);
  // A symbolic side.
  EXPECT_EQ(b.big_m_for_comparison(bin("<=", nm("nobody"), inum(1)), Value()), 1e6);
  EXPECT_THROW(b.big_m_for_comparison(Value::integer(1), Value()), TypeError);
}

// Compares three sources of bounds: those stored with a column, those recorded through the tighten
// calls, and those that follow from a declared type in the syntax tree.
TEST(SparseBounds, InferredBoundsAndIntervals) {
  Fixture f({{"x", Value::integer(0), Value()}, {"b", Value::integer(0), Value::integer(1)}});
  // Declares y and v although the state has no such columns, so their bounds can come only from
  // the declared type and the recorded values.
  f.gen.ast = node({{"declarations", Value::list_of({node({{"type", S("dvar")}, {"name", S("b")}, {"var_type", S("boolean")}}),
                                                      node({{"type", S("dvar")}, {"name", S("y")}, {"var_type", S("float+")}}),
                                                      node({{"type", S("dvar")}, {"name", S("v")}, {"var_type", S("float")}})})}});
  Bounds b = f.bounds();
  b.tighten_upper_bound("x", 9.0);
  b.tighten_lower_bound("w", 2.0);
  b.tighten_upper_bound("y", 9.0);
  b.tighten_lower_bound("v", 2.0);
  b.tighten_upper_bound("v", 5.0);
  // For x, which is a column, the stored bounds are returned and the recorded 9 does not appear.
  // The next line shows w, which is no column, getting its recorded bound.
  EXPECT_EQ(py_repr(Value::tuple_of({b.infer_var_bounds("x").first, b.infer_var_bounds("x").second})), "(0, None)");
  EXPECT_EQ(py_repr(Value::tuple_of({b.infer_var_bounds("w").first, b.infer_var_bounds("w").second})), "(2.0, None)");
  // Nothing is borrowed from a name that shares the part before "_".
  EXPECT_EQ(py_repr(Value::tuple_of({b.infer_var_bounds("y_4_1").first, b.infer_var_bounds("y_4_1").second})), "(None, None)");
  EXPECT_EQ(py_repr(Value::tuple_of({b.infer_var_bounds("w_load").first, b.infer_var_bounds("w_load").second})), "(None, None)");
  EXPECT_TRUE(b.infer_var_bounds("_baux2").first.is_none() && b.infer_var_bounds("x[1]").second.is_none());
  using I = Interval;
  EXPECT_EQ(b.linear_bounds_safe(nm("b")), (I{0.0, 1.0}));
  EXPECT_EQ(b.linear_bounds_safe(bin("*", inum(3), nm("b"))), (I{0.0, 3.0}));
  EXPECT_EQ(b.linear_bounds_safe(bin("+", nm("b"), inum(1))), (I{1.0, 2.0}));
  // Each occurrence of b is bounded on its own, so b - b gives [-1, 1] and not 0. The result is
  // wider than necessary but still contains the true value.
  EXPECT_EQ(b.linear_bounds_safe(bin("-", nm("b"), nm("b"))), (I{-1.0, 1.0}));
  EXPECT_EQ(b.linear_bounds_safe(nm("v")), (I{2.0, 5.0}));
  // Negation swaps the ends: [2, 5] becomes [-5, -2].
  EXPECT_EQ(b.linear_bounds_safe(node({{"type", S("unaryop")}, {"op", S("-")}, {"value", nm("v")}})), (I{-5.0, -2.0}));
  // The product with v gives the default Interval, although v alone has bounds and 3 * b gets an
  // interval above. Callers must be ready for this answer on expressions that look simple.
  EXPECT_EQ(b.linear_bounds_safe(bin("*", inum(3), nm("v"))), I{});
  // The lower end 0 comes from the declared type float+, the upper end 9 from the recorded bound.
  EXPECT_EQ(b.linear_bounds_safe(nm("y")), (I{0.0, 9.0}));
  EXPECT_EQ(b.linear_bounds_safe(paren(nm("b"))), I{});
}

TEST(SparseBounds, AuxiliaryBinariesAndRecognisers) {
  Fixture f(free_cols({"a", "cmp_sum", "cmp_sum_2"}));
  Bounds b = f.bounds();
  // The plain name is used if it is free, and otherwise the first free numbered one. Here cmp_sum
  // is a column already, so the new one is cmp_sum_1; xor_flag is free and is taken unchanged.
  EXPECT_EQ(b.ensure_aux_binary("cmp_sum"), "cmp_sum_1");
  EXPECT_EQ(b.ensure_aux_binary("xor_flag"), "xor_flag");
  EXPECT_EQ(b.ensure_aux_binary("xor_flag"), "xor_flag_1");
  // The new column goes behind the three existing ones, at index 3, with bounds [0, 1] and marked
  // as integral. Bounds, integrality and c must all grow together, because they share this index.
  EXPECT_EQ(*f.gen.var_indices.find("cmp_sum_1"), 3);
  EXPECT_EQ(py_repr(Value::list_of({f.gen.bounds[3].lower, f.gen.bounds[3].upper})), "[0, 1]");
  EXPECT_EQ((*f.gen.integrality)[3], 1);
  EXPECT_EQ(f.gen.c, (std::vector<double>(6, 0.0)));
  EXPECT_EQ(*f.gen.aux_created, (std::vector<std::string>{"cmp_sum_1", "xor_flag", "xor_flag_1"}));

  // The search goes on where it stopped: taken names later in the sequence
  // (the model's cmp_sum_2, a column added since) are still skipped.
  EXPECT_EQ(b.ensure_aux_binary("cmp_sum"), "cmp_sum_3");
  // Adds the next name in the sequence by hand, so the search must check each candidate against
  // the current columns and cannot rely on its counter alone.
  f.gen.add_column("cmp_sum_4", ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  EXPECT_EQ(b.ensure_aux_binary("cmp_sum"), "cmp_sum_5");
  // Each base name has its own numbering: the calls for cmp_sum have not moved the one for
  // xor_flag.
  EXPECT_EQ(b.ensure_aux_binary("xor_flag"), "xor_flag_2");

  Value a = nm("a"), bb = nm("b"), c = nm("c");
  auto andn = [](Value l, Value r) { return node({{"type", S("and")}, {"left", l}, {"right", r}}); };
  auto orn = [](Value l, Value r) { return node({{"type", S("or")}, {"left", l}, {"right", r}}); };
  // Nested nodes of the same kind dissolve into one list from left to right, whichever side the
  // nesting is on.
  EXPECT_EQ(rec::flatten_bool(andn(a, andn(bb, c)), "and").size(), 3u);
  std::vector<Value> leaves = rec::flatten_bool(andn(andn(a, bb), c), "and");
  // The leaves are the original nodes, not copies, which same_object checks.
  EXPECT_TRUE(leaves[0].same_object(a) && leaves[2].same_object(c));
  // A nested node of the other kind stays whole as a single leaf; opening it would change the
  // logic of the formula.
  EXPECT_EQ(rec::flatten_bool(andn(a, orn(bb, c)), "and").size(), 2u);
  EXPECT_EQ(rec::flatten_bool(Value::integer(1), "and").size(), 1u);
  Value noright = node({{"type", S("and")}, {"left", a}});
  // A missing operand appears as a None leaf and does not raise, so callers of flatten_bool can
  // meet None in the list.
  EXPECT_TRUE(rec::flatten_bool(noright, "and")[1].is_none());
  EXPECT_TRUE(rec::is_linear_comparison(bin("<=", a, bb)));
  // A strict comparison does not count as linear here, so code using this recogniser has to deal
  // with < and > separately.
  EXPECT_FALSE(rec::is_linear_comparison(bin("<", a, bb)));
  EXPECT_FALSE(rec::is_linear_comparison(andn(a, bb)));
}


// ------------------------------------------- over the generator's evaluator

namespace {
// A generator over model text with its data and variable phases run; the
// constraints are read from the model, not compiled.
struct Built {
  // The real generator, with its own evaluator, in place of TestEval.
  SciPyCSCCodeGenerator gen;
  Built(const char* source, Value data = Value()) : gen(opl::parse_model(source), data) {
    // Data must come before variables, because the size of an array such as x[1..n] depends on
    // data values.
    gen.generate_data_declarations(gen.data_dict);
    gen.build_variables();
  }
  Value constraint(std::size_t k) { return gen.ast.get("constraints")->items()[k]; }
};
}  // namespace

// The first constraint has left side 2x_1 + 5x_3 + 4, as the filter drops the term with p[2] = 0.
// On its right, subtracting the three terms x[j] - 1 adds 3 to the constant.
TEST(SparseGeneratorForms, ConstraintSidesFoldThroughTheEvaluator) {
  Value data = Value::dict();
  data.as_dict().set("p", Value::list_of({Value::integer(2), Value::integer(0), Value::integer(5)}));
  Built b("int n = 3; float p[1..n] = ...; dvar float x[1..n]; dvar float y;"
          "subject to {"
          "  sum(i in 1..n : p[i] > 0) p[i] * x[i] + 4 <= y - sum(j in 1..n) (x[j] - 1);"
          "  2 * (y + 1) - x[2] >= sum(i in 1..n, j in i..n) x[j];"
          "}",
          data);
  LinearForms forms = b.gen.linear_forms();
  LinearSide l = forms.accumulate_sum_to_dict(get(b.constraint(0), "left"), Value());
  LinearSide r = forms.accumulate_sum_to_dict(get(b.constraint(0), "right"), Value());
  EXPECT_EQ(as_map(l.coeffs), (std::map<std::string, double>{{"x_1", 2.0}, {"x_3", 5.0}}));
  EXPECT_EQ(l.constant, 4.0);
  EXPECT_EQ(as_map(r.coeffs), (std::map<std::string, double>{{"x_1", -1.0}, {"x_2", -1.0}, {"x_3", -1.0}, {"y", 1.0}}));
  EXPECT_EQ(r.constant, 3.0);
  l = forms.accumulate_sum_to_dict(get(b.constraint(1), "left"), Value());
  r = forms.accumulate_sum_to_dict(get(b.constraint(1), "right"), Value());
  EXPECT_EQ(as_map(l.coeffs), (std::map<std::string, double>{{"x_2", -1.0}, {"y", 2.0}}));
  EXPECT_EQ(l.constant, 2.0);
  // Dependent bounds: x[j] counted once for every i <= j.
  EXPECT_EQ(as_map(r.coeffs), (std::map<std::string, double>{{"x_1", 1.0}, {"x_2", 2.0}, {"x_3", 3.0}}));
}

TEST(SparseGeneratorForms, BigMOfADisjunctOverDeclaredBounds) {
  Built b("dvar int x in 0..5000; subject to { x <= 2 || x >= 4000; }");
  Bounds tools = b.gen.bound_tools();
  // The parser writes a top-level disjunction as (or-node) == true.
  const Value or_node = get(b.constraint(0), "left");
  std::vector<Value> leaves = rec::flatten_bool(or_node, "or");
  ASSERT_EQ(leaves.size(), 2u);
  // The distance of x from 4000 is at most 4000, but the range of x is 5000 wide, so the width
  // decides: 5000 + 1.
  EXPECT_EQ(tools.big_m_for_comparison(leaves[1], Value()), 5001.0);
}

// ------------------------------------------------------------ linearisers

namespace {
// The dense rows of a block, each as long as it was written.
std::vector<std::vector<double>> rows_of(const RowStore& rows) {
  std::vector<std::vector<double>> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The row is as long as its number of stored entries, so this works only for rows that store
    // each column up to their last one, zeros included. A row holding just column 2 would have
    // length 1 and be indexed past its end.
    std::vector<double> row(rows.row_size(r), 0.0);
    for (std::size_t k = 0; k < rows.row_size(r); ++k) row[static_cast<std::size_t>(rows.row_cols(r)[k])] = rows.row_vals(r)[k];
    out.push_back(row);
  }
  return out;
}
using Rows = std::vector<std::vector<double>>;

// Whether some 0/1 values of the columns from `first_flag` on meet every
// "ub" row at the point `x` (values of the columns before them).
bool some_flags_meet(const SparseState& gen, const std::vector<double>& x, std::size_t first_flag) {
  // Columns from first_flag on count as 0/1 flags, so x must hold exactly first_flag values.
  const std::size_t nflags = gen.var_names.size() - first_flag;
  // Tries all 2^nflags settings, bit k of bits giving the value of flag k. This is exact but
  // doubles with each flag, so it suits only small cases. Equality rows are not looked at.
  for (std::size_t bits = 0; bits < (std::size_t{1} << nflags); ++bits) {
    std::vector<double> v = x;
    for (std::size_t k = 0; k < nflags; ++k) v.push_back((bits >> k) & 1u ? 1.0 : 0.0);
    bool ok = true;
    for (std::size_t r = 0; r < gen.ub_rows.size() && ok; ++r) {
      double lhs = 0.0;
      for (std::size_t k = 0; k < gen.ub_rows.row_size(r); ++k)
        lhs += gen.ub_rows.row_vals(r)[k] * v[static_cast<std::size_t>(gen.ub_rows.row_cols(r)[k])];
      // The tolerance absorbs rounding in the sums; it is far below the whole steps between the
      // points tested.
      ok = lhs <= gen.b_ub[r] + 1e-9;
    }
    if (ok) return true;
  }
  return false;
}
}  // namespace

// Unlike append_sparse_coef_row, which raises on an unknown name, this function leaves "nobody"
// out of the row. The two entries for z add up to 2.5.
TEST(SparseLinearisers, ConstraintRowOfACoefficientMap) {
  Fixture f(free_cols({"x", "y", "z"}));
  Coeffs coefs;
  coefs.add("z", 2.0);
  coefs.add("nobody", 7.0);
  coefs.add("x", -1.5);
  coefs.add("z", 0.5);
  EXPECT_EQ(make_constraint_row(f.gen, coefs), (std::vector<double>{-1.5, 0.0, 2.5}));
  EXPECT_EQ(make_constraint_row(f.gen, Coeffs()), (std::vector<double>(3, 0.0)));
  // The function only computes a row; storing it is up to the caller.
  EXPECT_TRUE(f.gen.ub_rows.empty() && f.gen.eq_rows.empty() && f.gen.b_ub.empty());
}

// The function binds the term's values in a copy of the environment and evaluates the filter
// there. It returns that copy with the decision, so the caller can evaluate the body in the same
// bindings.
TEST(SparseLinearisers, SumTermFilter) {
  Fixture f(free_cols({"x"}));
  LinearForms forms = f.forms();
  Value env = Value::dict();
  env.as_dict().set("i", Value::integer(9));
  env.as_dict().set("k", Value::integer(4));
  const Value expr = sum({iter("i", range(inum(1), inum(3)))}, nm("x"));
  // No filter: a new mapping with the term's values; values beyond the names are ignored.
  auto [env2, keep] = forms.should_include_sum_term({"i", "j"}, {Value::integer(2), Value::integer(5), Value::integer(6)},
                                                    {}, env, Value(), expr);
  EXPECT_TRUE(keep);
  // The term's i = 2 replaces the outer 9, k is carried over and j is new. The third value, 6, has
  // no name and is dropped.
  EXPECT_EQ(py_repr(env2), "{'i': 2, 'k': 4, 'j': 5}");
  EXPECT_EQ(py_repr(env), "{'i': 9, 'k': 4}");
  struct Case {
    Value filter;
    bool keep;
  };
  // With i = 2 and k = 4, i > k fails and i < k holds. A filter may also be a plain number: i - 2
  // gives 0 and drops the term, 3 keeps it. Had the outer i = 9 been used, the first two results
  // would be reversed.
  for (const Case& c : std::vector<Case>{{bin(">", nm("i"), nm("k")), false},
                                        {bin("<", nm("i"), nm("k")), true},
                                        {bin("-", nm("i"), inum(2)), false},
                                        {inum(3), true}})
    EXPECT_EQ(forms.should_include_sum_term({"i"}, {Value::integer(2)}, {}, env, c.filter, expr).second, c.keep)
        << py_repr(c.filter);
  // A list value of a tuple-set iterator arrives as a tuple.
  env2 = forms.should_include_sum_term({"t"}, {Value::list_of({Value::integer(1), S("a")})}, {"t"}, env, Value(), expr)
             .first;
  EXPECT_EQ(py_repr(*env2.get("t")), "(1, 'a')");
  // A filter over decision variables cannot decide a term: an error, not a kept term.
  EXPECT_THROW(forms.should_include_sum_term({"i"}, {Value::integer(2)}, {}, env, bin("-", nm("x"), nm("i")), expr),
               SemanticError);
  // Each of these breaks one argument type: a plain number for a tuple-set iterator, None for the
  // environment, a list for the expression, and a number for the last argument.
  EXPECT_THROW(forms.should_include_sum_term({"t"}, {Value::integer(1)}, {"t"}, env, Value(), expr), TypeError);
  EXPECT_THROW(forms.should_include_sum_term({"i"}, {}, {}, Value(), Value(), expr), TypeError);
  EXPECT_THROW(forms.should_include_sum_term({"i"}, {}, {}, env, Value(), Value::list()), TypeError);
  EXPECT_THROW(forms.should_include_sum_term({"i"}, {}, {}, env, Value(), expr, Value::integer(1)), TypeError);
}

// Each member of a conjunction becomes a row of its own that always applies, so no flag columns
// are needed for these comparisons.
TEST(SparseLinearisers, ConjunctionRows) {
  Fixture f(free_cols({"x", "y", "z"}));
  Bounds b = f.bounds();
  b.expand_and(Value::list(), Value());
  EXPECT_TRUE(f.gen.ub_rows.empty() && f.gen.eq_rows.empty());
  // The right operand is replaced by a bare integer Value in place of a number node, to show that
  // plain values are accepted as sides.
  Value cmp7 = bin("<=", nm("y"), inum(0));
  cmp7.as_dict().set("right", Value::integer(7));
  // Everything moves to the form L <= b: x + 2 <= 5 gives x <= 3, and 2x >= y + 4 gives -2x + y <=
  // -4. In x <= x + 1 the variable cancels, and the row 0 <= 1 is still written. The equality goes
  // to the other block.
  b.expand_and(Value::list_of({bin("<=", bin("+", nm("x"), inum(2)), inum(5)),
                               bin(">=", bin("*", inum(2), nm("x")), bin("+", nm("y"), inum(4))),
                               bin("==", nm("x"), inum(3)), bin("<=", nm("x"), bin("+", nm("x"), inum(1))), cmp7}),
               Value::dict());
  EXPECT_EQ(rows_of(f.gen.ub_rows), (Rows{{1.0, 0.0, 0.0}, {-2.0, 1.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}}));
  EXPECT_EQ(f.gen.b_ub, (std::vector<double>{3.0, -4.0, 1.0, 7.0}));
  EXPECT_EQ(rows_of(f.gen.eq_rows), (Rows{{1.0, 0.0, 0.0}}));
  EXPECT_EQ(f.gen.b_eq, (std::vector<double>{3.0}));
  // Strict members are the non-strict rows past their bound.
  Fixture g(free_cols({"x"}));
  // Marks x as integral, so strict bounds move by a whole step: x < 4 becomes x <= 3, and x > 1
  // becomes -x <= -2.
  g.gen.integrality = std::vector<int>{1};
  g.bounds().expand_and(Value::list_of({bin("<", nm("x"), inum(4)), bin(">", nm("x"), inum(1))}));
  EXPECT_EQ(rows_of(g.gen.ub_rows), (Rows{{1.0}, {-1.0}}));
  EXPECT_EQ(g.gen.b_ub, (std::vector<double>{3.0, -2.0}));
}

TEST(SparseLinearisers, DisequalityInAConjunctionKeepsItsPoints) {
  // x != 3 holds off 3 only, not nowhere.
  Fixture f({{"x", Value::integer(0), Value::integer(6)}});
  f.gen.integrality = std::vector<int>{1};
  f.bounds().expand_and(Value::list_of({bin("!=", nm("x"), inum(3)), bin("<=", nm("x"), inum(5))}));
  // Needed for the loop below to be conclusive, as some_flags_meet checks only the "ub" rows.
  EXPECT_TRUE(f.gen.eq_rows.empty());
  for (int x = 0; x <= 6; ++x) {
    // Flags start at column 1, behind x. A point counts as feasible if some setting of the added
    // binaries satisfies all rows.
    const bool feasible = some_flags_meet(f.gen, {double(x)}, 1);
    EXPECT_EQ(feasible, x != 3 && x <= 5) << x;
  }
}

TEST(SparseLinearisers, ConjunctionErrors) {
  Fixture f(free_cols({"x"}));
  Bounds b = f.bounds();
  // The first argument must be a list even for a single comparison, and the environment must be a
  // dictionary or None.
  EXPECT_THROW(b.expand_and(bin("<=", nm("x"), inum(1)), Value()), TypeError);
  EXPECT_THROW(b.expand_and(Value::list(), Value::integer(1)), TypeError);
  Value noop = node({{"type", S("binop")}, {"left", nm("x")}, {"right", inum(1)}});
  Value noright = node({{"type", S("binop")}, {"op", S("<=")}, {"left", nm("x")}});
  for (const Value& bad : {noop, noright}) {
    try {
      // The valid comparison comes first on purpose: its row is written before the bad member
      // fails. Two rounds of the loop therefore leave two rows with right-hand side 1.
      b.expand_and(Value::list_of({bin("<=", nm("x"), inum(1)), bad}));
      FAIL();
    } catch (const KeyError& e) {
      EXPECT_EQ(py_str(e.key), bad.has("op") ? "right" : "op");
    }
  }
  // Rows written before a failing member stay.
  EXPECT_EQ(f.gen.b_ub, (std::vector<double>{1.0, 1.0}));
  // An operator with no row form is refused rather than dropped.
  EXPECT_THROW(b.expand_and(Value::list_of({bin("=>", nm("x"), inum(1))})), ValueError);
}

// Each disjunct gets a flag and a row that binds only when its flag is 1. A final link row
// requires at least one flag to be set.
TEST(SparseLinearisers, DisjunctionRowsAndLink) {
  Fixture f({{"x", Value::integer(-1000), Value::integer(1000)}});
  Bounds b = f.bounds();
  // An empty list adds neither rows nor columns, so in particular no link row that could not be
  // met.
  b.linearize_or(Value::list(), Value());
  EXPECT_TRUE(f.gen.ub_rows.empty() && f.gen.var_names.size() == 1);
  b.linearize_or(Value::list_of({bin("<=", nm("x"), inum(2)), bin(">=", nm("x"), inum(8))}));
  EXPECT_EQ(*f.gen.aux_created, (std::vector<std::string>{"or_flag", "or_flag_1"}));
  // x - 2 <= M0 (1 - z0) and 8 - x <= M1 (1 - z1), each M at least the
  // largest value of its left side over x in [-1000, 1000].
  const Rows rows = rows_of(f.gen.ub_rows);
  ASSERT_EQ(rows.size(), 3u);
  // The first row has two entries, x and its own flag; the second flag is not part of it. In the
  // second row the first flag appears with factor 0.
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0], 1.0);
  EXPECT_EQ(rows[1][0], -1.0);
  EXPECT_EQ(rows[1][1], 0.0);
  // The link row -z0 - z1 <= -1 is z0 + z1 >= 1 in "ub" form.
  EXPECT_EQ(rows[2], (std::vector<double>{0.0, -1.0, -1.0}));
  EXPECT_EQ(f.gen.b_ub[2], -1.0);
  // Expanding x - 2 <= M0 (1 - z0) gives x + M0 z0 <= M0 + 2, so the right-hand side is the flag's
  // factor plus 2. The second row gives M1 - 8 in the same way.
  EXPECT_EQ(f.gen.b_ub[0], rows[0][1] + 2.0);
  EXPECT_EQ(f.gen.b_ub[1], rows[1][2] - 8.0);
  // The smallest valid factors are 1000 - 2 = 998 and 8 + 1000 = 1008. A smaller one would cut off
  // values of x even while the flag is 0.
  EXPECT_GE(rows[0][1], 998.0);
  EXPECT_GE(rows[1][2], 1008.0);
  // Names already taken are skipped.
  Fixture g(free_cols({"x", "or_flag", "or_flag_1"}));
  g.bounds().linearize_or(Value::list_of({bin("<=", nm("x"), inum(5))}));
  EXPECT_EQ(*g.gen.aux_created, (std::vector<std::string>{"or_flag_2"}));
}

TEST(SparseLinearisers, DisjunctionsKeepExactlyTheirPoints) {
  struct Case {
    std::vector<Value> disjuncts;
    std::function<bool(int)> holds;
  };
  // The last case pairs 2x <= -9 with x != x, which holds nowhere. Its flag must therefore never
  // be usable, or the whole disjunction would be true at every point.
  const std::vector<Case> cases = {
      {{bin("<=", nm("x"), inum(2)), bin(">=", nm("x"), inum(8))}, [](int x) { return x <= 2 || x >= 8; }},
      {{bin("==", nm("x"), inum(3))}, [](int x) { return x == 3; }},
      {{bin("==", nm("x"), inum(3)), bin("==", nm("x"), inum(-4))}, [](int x) { return x == 3 || x == -4; }},
      {{bin("!=", nm("x"), inum(3))}, [](int x) { return x != 3; }},
      {{bin("<", nm("x"), inum(-2)), bin(">", nm("x"), inum(6))}, [](int x) { return x < -2 || x > 6; }},
      {{bin("<=", bin("*", inum(2), nm("x")), inum(-9)), bin("!=", nm("x"), nm("x"))}, [](int x) { return 2 * x <= -9; }},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Fixture f({{"x", Value::integer(-10), Value::integer(10)}});
    f.gen.integrality = std::vector<int>{1};
    f.bounds().linearize_or(Value::list(cases[k].disjuncts), Value());
    // Compares feasibility with the plain logical condition at each whole x in -10..10, so both a
    // lost point and an extra one are reported.
    for (int x = -10; x <= 10; ++x) EXPECT_EQ(some_flags_meet(f.gen, {double(x)}, 1), cases[k].holds(x)) << k << " " << x;
  }
}

TEST(SparseLinearisers, DisjunctionOverAnUnboundedColumnRestsOnANotedBigM) {
  // The column y has no bounds, so no factor can be derived from the model and an assumed one has
  // to be used.
  Fixture f(free_cols({"y"}));
  f.bounds().linearize_or(Value::list_of({bin("<=", nm("y"), inum(1)), bin(">=", nm("y"), inum(5))}));
  // Each relaxed row rests on an assumed bound of y, and is noted so.
  ASSERT_EQ(f.gen.assumed_big_m.size(), 2u);
  // The notes name the rows by their index in the "ub" block. The link row, index 2, uses no big-M
  // and is not noted.
  EXPECT_EQ(f.gen.assumed_big_m[0].row, 0);
  EXPECT_EQ(f.gen.assumed_big_m[1].row, 1);
  EXPECT_GE(f.gen.assumed_big_m[0].m, 1e6);
}

TEST(SparseLinearisers, DisjunctionErrors) {
  Fixture f(free_cols({"x"}));
  Bounds b = f.bounds();
  EXPECT_THROW(b.linearize_or(Value::dict(), Value()), TypeError);
  EXPECT_THROW(b.linearize_or(Value::list(), S("env")), TypeError);
  // Wrong argument types are rejected before anything is added, so x is still the only column.
  EXPECT_EQ(f.gen.var_names.size(), 1u);
  Value noleft = node({{"type", S("binop")}, {"op", S("<=")}, {"right", inum(1)}});
  try {
    b.linearize_or(Value::list_of({bin("<=", nm("x"), inum(1)), noleft}));
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(py_str(e.key), "left");
  }
  // Nothing is rolled back, and no link row is written.
  EXPECT_EQ(f.gen.var_names.size(), 3u);
  // Only the row of the first disjunct exists. The flag of the second was already created when its
  // missing operand was found.
  EXPECT_EQ(f.gen.b_ub.size(), 1u);
  // A disjunct without a row form would make the disjunction always true.
  EXPECT_THROW(b.linearize_or(Value::list_of({node({{"type", S("binop")}, {"left", nm("x")}, {"right", inum(1)}})})),
               KeyError);
  EXPECT_THROW(b.linearize_or(Value::list_of({bin("=>", nm("x"), inum(1))})), ValueError);
}

// Shows that the generator offers the same operations as the separate tools and applies them to
// its own state.
TEST(SparseLinearisers, OfferedByTheGenerator) {
  Built b("dvar int x in 0..9; dvar int y in 0..9; subject to { x <= 2 || y >= 4; x + y == 5; }");
  Coeffs coefs;
  coefs.add("y", 3.0);
  EXPECT_EQ(b.gen.make_constraint_row(coefs), (std::vector<double>{0.0, 3.0}));
  const Value or_node = get(b.constraint(0), "left");
  // Adds two flag columns and three "ub" rows, one per disjunct and the link row.
  b.gen.linearize_or(Value::list(rec::flatten_bool(or_node, "or")));
  // Runs after the disjunction, so the equality row already spans four columns, with 0 for both
  // flags.
  b.gen.expand_and(Value::list_of({b.constraint(1)}));
  EXPECT_EQ(b.gen.var_names.size(), 4u);
  EXPECT_EQ(b.gen.ub_rows.size(), 3u);
  EXPECT_EQ(rows_of(b.gen.eq_rows), (Rows{{1.0, 1.0, 0.0, 0.0}}));
  EXPECT_EQ(b.gen.b_eq, (std::vector<double>{5.0}));
  const Value env = Value::dict();
  EXPECT_TRUE(b.gen.should_include_sum_term({"i"}, {Value::integer(1)}, {}, env, Value(), Value::dict()).second);
}
