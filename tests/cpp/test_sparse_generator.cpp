/*
 * Drives the SciPy script generator from small syntax trees built by hand and checks the script
 * lines and problem arrays that come out. Some tests run generate_code from end to end; others
 * fill columns and rows directly and call a single step. In those, var_names decides how many
 * columns there are, and reconciling brings bounds, integrality and costs to that length before
 * the recorded script lines are refreshed. The script name test keeps one guard through all its
 * calls, since earlier answers affect later ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/script_names.hpp"
#include "sparse/generator.hpp"
#include "node_builder.hpp"

using zarvo::Value;
using zarvo::sparse::ColumnBounds;
using zarvo::sparse::MetaLine;
using zarvo::sparse::SciPyCSCCodeGenerator;
using zarvo::sparse::SparseRow;
using zarvo::sparse::testing::node;

namespace {

Value str(const char* s) { return Value::str(s); }

// Builds the node for "var op rhs" with the name on the left and a number on the right. The
// default operator makes it a fixing; "<=" gives an upper bound instead.
Value fixing(const char* var, Value rhs, const char* op = "==") {
  return node({{"type", str("constraint")},
               {"op", str(op)},
               {"left", node({{"type", str("name")}, {"value", str(var)}})},
               {"right", node({{"type", str("number")}, {"value", rhs}})}});
}

// The smallest model used here: it maximizes the constant 0 and declares nothing, so a test adds
// just the parts it is about.
Value model(std::vector<Value> constraints = {}) {
  return node({{"declarations", Value::list()},
               {"objective", node({{"type", str("maximize")}, {"expression", node({{"type", str("number")}, {"value", Value::integer(0)}})}})},
               {"constraints", Value::list(std::move(constraints))}});
}

// Keeps empty lines, and a final newline yields an empty last item: "a\nb\n" gives "a", "b" and
// "". Tests that look at the last lines depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    // substr takes a length and not an end position, hence end - start; the last line has no
    // newline and takes the rest of the text.
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(SparseGenerator, RepeatedColumnNameIsASemanticError) {
  SciPyCSCCodeGenerator gen(model(), Value());
  gen.add_column("x[a]", ColumnBounds{Value::integer(0), Value()}, 0);
  EXPECT_THROW(gen.add_column("x[a]", ColumnBounds{Value::integer(0), Value()}, 1), zarvo::SemanticError);
  // The refused column must not leave its name behind, or var_names would be longer than the set
  // of real columns.
  EXPECT_EQ(gen.var_names.size(), 1u);
}

TEST(SparseGenerator, SolveBlockAndLinprogLine) {
  // The same model is built as an LP and as a MIP; only the variable type differs, so differing
  // script lines come from integrality alone.
  for (int integer : {0, 1}) {
    Value ast = model({fixing("x", Value::real(2.5), "<=")});
    ast.as_dict().set("declarations", Value::list_of({node({{"type", str("dvar")},
                                                            {"name", str("x")},
                                                            {"var_type", str(integer ? "int+" : "float+")}})}));
    SciPyCSCCodeGenerator gen(ast, Value());
    auto lines = lines_of(gen.generate_code());
    EXPECT_TRUE(has_line(lines, "var_names = ['x']"));
    // The row x <= 2.5 ends up as the column's upper bound, next to the 0 from the declared type.
    // It stays 2.5 for the integer variable too and is not rounded down to 2.
    EXPECT_TRUE(has_line(lines, "bounds = [[0, 2.5]]"));
    EXPECT_TRUE(has_line(lines, integer ? "integrality = [1]" : "integrality = [0]"));
    EXPECT_TRUE(has_line(lines, "c = [-0.0]"));  // a maximisation negates c
    // An LP is the one linprog call with HiGHS's own settings; a MIP goes through the
    // checked solve the script carries, which sets tighter tolerances where it needs them.
    const std::string options = "{'disp': True}";
    if (integer) {
      EXPECT_TRUE(has_line(lines, "def checked_linprog(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, options, "
                                  "tolerance):"));
      EXPECT_TRUE(has_line(lines, "solve_options = " + options));
      EXPECT_TRUE(has_line(lines, "    res = checked_linprog(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, "
                                  "solve_options, 1e-07)"));
    } else {
      EXPECT_TRUE(has_line(lines, "    res = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq "
                                  "if b_eq else None, bounds=bounds, method='highs', options={'disp': True})"));
      // The LP call carries its options inline, so a separate options line would mean that the MIP
      // path was taken.
      EXPECT_FALSE(has_line(lines, "solve_options = " + options));
    }
    EXPECT_TRUE(has_line(lines, "                print(f'{name}: {res.x[i]}')"));
    EXPECT_EQ(lines.back(), "results_container['scipy_output'] = results");
    // Each block the generator opens has to be closed again, or code added later would land inside
    // it.
    EXPECT_EQ(gen.indent_level, 0);
  }
}

TEST(SparseGenerator, RefreshRewritesRecordedLinesOnly) {
  SciPyCSCCodeGenerator gen(model(), Value());
  gen.scipy_code_lines.push_back("c = [9.0]");  // a line that merely looks like one
  // Registers the line under its kind as well as appending it. The refresh can then find it by
  // that record and not by its text, which is why the similar line above survives.
  gen.add_meta_line(MetaLine::Objective, "c = []");
  gen.add_meta_line(MetaLine::VarNames, "var_names = []");
  // Makes the optional present and empty, so the integrality flag passed to add_column, 0 here,
  // has a list to go into.
  gen.integrality.emplace();
  gen.add_column("y", ColumnBounds{Value(), Value()}, 0);
  gen.c = {1.5, 2.0};  // longer than var_names: cut
  // Reconciling comes first so that the refresh prints arrays that agree: one column, one cost.
  gen.reconcile_problem_metadata();
  gen.refresh_problem_metadata_code_lines();
  // Bounds and integrality had no lines of their own before; after the refresh they stand behind
  // var_names.
  std::vector<std::string> expected = {"c = [9.0]", "c = [1.5]", "var_names = ['y']", "bounds = [[None, None]]",
                                       "integrality = [0]"};
  EXPECT_EQ(gen.scipy_code_lines, expected);
}

TEST(SparseGenerator, ReconcilePadsMissingColumnsAsBinaries) {
  SciPyCSCCodeGenerator gen(model(), Value());
  gen.integrality.emplace();
  // Setting the names directly bypasses add_column, so both columns lack bounds, integrality and
  // cost. Each is filled in as an integer column within 0..1 at cost 0.
  gen.var_names = {"a", "b"};
  gen.reconcile_problem_metadata();
  ASSERT_EQ(gen.bounds.size(), 2u);
  EXPECT_EQ(gen.bounds[1].lower, Value::integer(0));
  EXPECT_EQ(gen.bounds[1].upper, Value::integer(1));
  EXPECT_EQ(*gen.integrality, (std::vector<int>{1, 1}));
  EXPECT_EQ(gen.c, (std::vector<double>{0.0, 0.0}));
}

TEST(SparseGenerator, TopLevelFixingsAddIdenticalUnitRowsOnce) {
  // Seven constraints, one new row. The two for y are equal as numbers and count once, and x == 0
  // is already present. The values 0.5 and 2 are not binary, "<=" is no equality, and p is not a
  // column.
  SciPyCSCCodeGenerator gen(model({fixing("y", Value::integer(1)), fixing("y", Value::real(1.0)),
                                   fixing("x", Value::integer(0)), fixing("x", Value::real(0.5)),
                                   fixing("x", Value::integer(2)), fixing("x", Value::integer(1), "<="),
                                   fixing("p", Value::integer(1))}),
                            Value());
  gen.integrality.emplace();
  // The order of these calls sets the column numbers used in the rows below: x is 0 and y is 1.
  gen.add_column("x", ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  gen.add_column("y", ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  // Row 1 (position of y) is no fixing of y: a fixing is present only as an
  // identical unit row, whatever its position.
  gen.eq_rows = {SparseRow{{0}, {1.0}}, SparseRow{{0, 1}, {1.0, 1.0}}};
  gen.b_eq = {0.0, 1.0};
  gen.apply_top_level_binary_assignments();
  ASSERT_EQ(gen.eq_rows.size(), 3u);  // only y == 1 is new; x == 0 is row 0
  EXPECT_EQ(gen.eq_rows[2].cols, (std::vector<std::int64_t>{1}));
  // Right-hand sides run parallel to eq_rows, so the new row brings exactly one value, the 1.0 at
  // the end.
  EXPECT_EQ(gen.b_eq, (std::vector<double>{0.0, 1.0, 1.0}));
  auto snap = gen.snapshot_linear_problem();
  EXPECT_EQ(snap.sense, "maximize");
  // Row starts in compressed form: the rows hold 1, 2 and 1 entries, so the running sums are 0, 1,
  // 3 and 4.
  EXPECT_EQ(snap.A_eq.indptr, (std::vector<std::int64_t>{0, 1, 3, 4}));
}

TEST(ScriptNames, GuardsKeywordsScriptNamesAndNonIdentifiers) {
  zarvo::ScriptNameGuard guard;
  EXPECT_EQ(guard.script_name("demand"), "demand");
  EXPECT_EQ(guard.script_name("sense"), "_zv_sense");
  EXPECT_EQ(guard.script_name("lambda"), "_zv_lambda");
  // A name that already looks guarded gets the prefix again; left alone, it would collide with the
  // guarded form of "sense".
  EXPECT_EQ(guard.script_name("_zv_sense"), "_zv__zv_sense");
  EXPECT_EQ(guard.script_name("a b"), "_zv_a_b");
  // Both "a b" and "a-b" turn into _zv_a_b. The first to ask gets it and the second gets a number,
  // so the order of these calls matters.
  EXPECT_EQ(guard.script_name("a-b"), "_zv_a_b_1");
  // The guard remembers its answers: asking again returns the first name and not a newly numbered
  // one.
  EXPECT_EQ(guard.script_name("a b"), "_zv_a_b");
  EXPECT_EQ(guard.index_name("c"), "_zv_c_index");
  EXPECT_EQ(guard.index_name("S"), "S_index");
}

// Rows are set by the constraint build, which replaces whatever the state
// held before it; this check returns with the constraint compiler, which can
// write the rows of a model without columns.
TEST(SparseGenerator, DISABLED_ShortCutDecidesFeasibilityFromRightHandSides) {
  struct Case {
    std::vector<double> b_eq, b_ub;
    bool feasible;
  };
  // Without columns each left side is 0, so the right-hand sides alone decide. An equality holds
  // within 1e-9 in either direction, the limit included; a "<=" row fails only below -1e-9, so 5.0
  // is feasible.
  const Case cases[] = {{{1e-9}, {}, true},   {{-1e-9}, {}, true}, {{2e-9}, {}, false},
                        {{}, {-1e-9}, true},  {{}, {-1.1e-9}, false}, {{}, {5.0}, true}};
  for (const Case& c : cases) {
    SciPyCSCCodeGenerator gen(model(), Value());
    gen.b_eq = c.b_eq;
    gen.b_ub = c.b_ub;
    // The rows stay empty, but there must be as many of them as right-hand sides.
    gen.eq_rows.resize(c.b_eq.size());
    gen.ub_rows.resize(c.b_ub.size());
    auto lines = lines_of(gen.generate_code());
    ASSERT_GE(lines.size(), 7u);
    // Takes the fourth and third lines from the end, the status and the objective value; the
    // length check above keeps end() - 4 inside the vector.
    std::vector<std::string> tail(lines.end() - 4, lines.end() - 2);
    if (c.feasible)
      EXPECT_EQ(tail, (std::vector<std::string>{"results['status'] = 'OPTIMAL'", "results['objective_value'] = 0.0"}));
    else
      EXPECT_EQ(tail, (std::vector<std::string>{"results['status'] = 'INFEASIBLE'", "results['objective_value'] = None"}));
  }
}
