/*
 * Builds small model trees by hand, runs the Gurobi code generator on them and checks the Python
 * text it writes. Some tests go through generate_code and search the finished script. Others call
 * one helper or open a loop guard directly and compare the lines recorded by a subclass that hooks
 * the emission method. Nodes are shared values, so a test can change the tree through the
 * generator after construction, provided it does so before the call that reads it. No Gurobi model
 * is solved here: what is checked is text, bounds and lookup results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/script_names.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "node_builder.hpp"

using zarvo::Value;
using zarvo::gurobi::GurobiCodeGenerator;
using zarvo::sparse::testing::node;

namespace {

Value str(const char* s) { return Value::str(s); }

Value decl(const char* type, const char* name) { return node({{"type", str(type)}, {"name", str(name)}}); }

// Wraps the declarations in a complete model: the constant objective "minimize 0" and an empty
// constraint list. Tests that need another objective or real constraints overwrite those keys
// before they construct the generator.
Value model_with(std::vector<Value> declarations) {
  return node({{"declarations", Value::list(std::move(declarations))},
               {"objective", node({{"type", str("minimize")}, {"expression", node({{"type", str("number")}, {"value", Value::integer(0)}})}})},
               {"constraints", Value::list()}});
}

// A generator whose emission entry point is replaced: every section writes
// through it.
class Recording : public GurobiCodeGenerator {
 public:
  using GurobiCodeGenerator::GurobiCodeGenerator;
  // Records the line as it arrives, before the base class adds the indentation, and then forwards
  // it. Without the forward call gurobi_code_lines would stay empty and the generated script would
  // lose its body.
  void add_code_line_impl(std::string_view line) override {
    seen.emplace_back(line);
    GurobiCodeGenerator::add_code_line_impl(line);
  }
  std::vector<std::string> seen;
};

}  // namespace

// Results are compared with same_object, by identity and not by equal content, because "R" is
// declared twice and the test must tell which of the two nodes came back.
TEST(GurobiDeclarationLookup, FirstMatchInOrderWithOptionalKinds) {
  Value range = decl("range_declaration_inline", "R");
  Value set = decl("typed_set", "R");
  Value other = decl("parameter_inline", "p");
  Value nameless = node({{"type", str("tuple_type")}});
  GurobiCodeGenerator g(model_with({range, set, other, nameless}), Value());
  EXPECT_TRUE(g.find_declaration_by_name(str("R")).same_object(range));
  // The range comes first in the list but its type is not among the given kinds, so the search
  // goes on to the typed set.
  EXPECT_TRUE(g.find_declaration_by_name("R", {"typed_set", "set_declaration"}).same_object(set));
  EXPECT_TRUE(g.find_declaration_by_name(str("r")).is_none());  // letter case counts
  // A pointer to an empty list of kinds differs from giving no kinds at all: the first rejects
  // every declaration, the second accepts any type.
  std::vector<std::string_view> none;
  EXPECT_TRUE(g.find_declaration_by_name(str("R"), &none).is_none());  // no kinds: nothing matches
  // The lookup of None reaches the one declaration that has no "name" key, so a missing name
  // compares equal to None.
  EXPECT_TRUE(g.find_declaration_by_name(Value()).same_object(nameless));
  // A declaration added later is found by the next call.
  Value added = decl("dvar", "late");
  // Appends to the live tree behind the generator's back. A name index built once and never
  // refreshed would miss this entry.
  g.ast.get("declarations")->items().push_back(added);
  EXPECT_TRUE(g.find_declaration_by_name(str("late")).same_object(added));

  // A model without a "declarations" key gives None, not a missing-key error.
  GurobiCodeGenerator bare(node({}), Value());
  EXPECT_TRUE(bare.find_declaration_by_name(str("R")).is_none());
}

TEST(GurobiGenerator, EveryLineGoesThroughTheEmissionEntryPoint) {
  Recording g(model_with({decl("dvar", "x")}), Value());
  // The type is set after construction, so this also relies on the generator reading the tree when
  // it generates. A float variable needs the explicit lb=-GRB.INFINITY checked below, because
  // Gurobi's own default lower bound is 0.
  g.ast.get("declarations")->items()[0].as_dict().set("var_type", str("float"));
  const std::string script = g.generate_code();
  // The recorded texts are the lines without their indentation.
  EXPECT_EQ(g.seen.size(), g.gurobi_code_lines.size());
  // Looks for the whole recorded line, so an extra argument or a change in their order fails the
  // test as well.
  EXPECT_NE(std::find(g.seen.begin(), g.seen.end(), "x = model.addVar(vtype=GRB.CONTINUOUS, name='x', lb=-GRB.INFINITY)"),
            g.seen.end());
  // The eight leading spaces show that the finished script carries the indentation which the
  // recorded texts leave out.
  EXPECT_NE(script.find("\n        return container[key]\n"), std::string::npos);
}

TEST(GurobiGenerator, IndentationIsPutInFrontOnce) {
  GurobiCodeGenerator g(model_with({}), Value());
  // Two levels stand for eight spaces, four per level. The level is read at each call, so setting
  // it back to 0 affects only the lines added afterwards.
  g.indent_level = 2;
  g.add_code_line("model.update()");
  g.add_code_line("");
  g.add_code_line("a\nb");
  g.indent_level = 0;
  g.add_code_line("top");
  // An empty line still gets its eight spaces, and a text with a line break gets them only before
  // its first part: "b" starts at column 0. Callers that want both parts indented must add them as
  // two lines.
  EXPECT_EQ(g.gurobi_code_lines, (std::vector<std::string>{"        model.update()", "        ", "        a\nb", "top"}));
}

// A model may use any of these words as an identifier. Written unchanged, a variable called "sum"
// or "model" would rebind a name the script itself relies on, so such names get the prefix "_zv_".
TEST(ScriptNames, TheGurobiScriptGuardsItsOwnNamesOnly) {
  zarvo::ScriptNameGuard guard(zarvo::ScriptDialect::Gurobi);
  for (const char* own : {"model", "gp", "GRB", "itertools", "math", "results", "results_container", "_safe_get",
                          "solution", "stats", "v", "print", "isinstance", "AttributeError", "sum", "range"})
    EXPECT_EQ(guard.script_name(own), std::string("_zv_") + own) << own;
  // Names only the sparse script uses stay as they are in the Gurobi script.
  for (const char* free_name : {"i", "c", "sense", "bounds", "name", "time"})
    EXPECT_EQ(guard.script_name(free_name), free_name) << free_name;
  // A Python keyword cannot be assigned to at all, so it is renamed even though the script does
  // not define it.
  EXPECT_EQ(guard.script_name("True"), "_zv_True");
  // "S" is not reserved, so its index name is simply the name with "_index" behind it.
  EXPECT_EQ(guard.index_name("S"), "S_index");
}

// ---- loops written ahead of a statement (sums of comparisons, scoped binaries)

TEST(GurobiLoops, RangeTextsReadLoopVariablesAsWholeWords) {
  using zarvo::gurobi::mentions_name;
  // The answer decides whether one loop's range depends on another loop's variable. A missed
  // mention would put a dependent range where its variable is not yet bound.
  EXPECT_TRUE(mentions_name("range(i, 3 + 1)", "i"));
  // Only the subscripts count here. The letter inside "isinstance" or "I_index" is part of a
  // longer word and would not be a match by itself.
  EXPECT_TRUE(mentions_name("(T[i] if isinstance(T, dict) else T[I_index[i]])", "i"));
  EXPECT_FALSE(mentions_name("range(1, n + 1)", "i"));
  EXPECT_FALSE(mentions_name("range(1, ii + 1)", "i"));
  // An underscore belongs to the word, so "x_i" does not mention "i".
  EXPECT_FALSE(mentions_name("range(1, x_i + 1)", "i"));
  // a text literal or an attribute is no loop variable
  EXPECT_FALSE(mentions_name("['i', 'j']", "i"));
  // After a dot the word names an attribute of p, not the loop variable.
  EXPECT_FALSE(mentions_name("p.i", "i"));
}

// Opens one guard inside another and checks the generator's state at each depth, then after each
// guard has gone out of scope.
TEST(GurobiLoops, DependentRangesNestIndependentOnesShareOneProduct) {
  using zarvo::gurobi::Reification;
  Recording g(model_with({}), Value());
  // Maps the exact text of a range to its number of members. The loop guard looks ranges up by
  // this text, so the keys must match the strings passed to it character by character.
  g.range_text_members = {{"range(1, 3 + 1)", 3}, {"range(1, 2 + 1)", 2}};
  {
    // Neither range mentions i or j and both sizes are known and small, 3 and 2, so both variables
    // share one for statement and the indentation grows by one level, not two.
    Reification::LoopGuard loops(g, {"i", "j"}, {"range(1, 3 + 1)", "range(1, 2 + 1)"}, false);
    EXPECT_EQ(g.indent_level, 1);
    EXPECT_EQ(g.real_loop_vars, (std::vector<std::string>{"i", "j"}));
    {
      // The range of l mentions k, so l can only be looped over inside the loop of k. Two for
      // statements take the level from 1 to 3.
      Reification::LoopGuard inner(g, {"k", "l"}, {"range(1, 3 + 1)", "range(k, 3 + 1)"}, false);
      EXPECT_EQ(g.indent_level, 3);
      // The context holds two entries for four loop variables: one for each guard that is open.
      EXPECT_EQ(g.loop_context.size(), 2u);
    }
    // The destructor of the inner guard undoes only its own part: the level is back at 1 and i and
    // j are still registered. Guards must therefore be closed in the reverse order of opening,
    // which C++ scoping gives.
    EXPECT_EQ(g.indent_level, 1);
    EXPECT_EQ(g.real_loop_vars.size(), 2u);
  }
  EXPECT_EQ(g.indent_level, 0);
  EXPECT_TRUE(g.real_loop_vars.empty());
  EXPECT_TRUE(g.loop_context.empty());
  // Closing a guard writes no line, since a Python block ends with its indentation. The import is
  // written just ahead of the product that needs it, and the nested pair adds none.
  EXPECT_EQ(g.seen, (std::vector<std::string>{"import itertools  # needed for multi-index forall",
                                               "for i, j in itertools.product(range(1, 3 + 1), range(1, 2 + 1)):",
                                               "for k in range(1, 3 + 1):", "for l in range(k, 3 + 1):"}));
}

TEST(GurobiLoops, RangesOfUnknownOrManyMembersNestInsteadOfOneProduct) {
  // itertools.product would hold every member of every range before its
  // first pass; nested loops hold none.
  using zarvo::gurobi::Reification;
  // The guards here open and close at once, as only the headers they write matter.
  Recording g(model_with({}), Value());
  // The first pair has 0 times 3000000000, that is 0, combinations, yet itertools.product would
  // still store the long range before finding that out. Each range's own size must count, not the
  // number of combinations. The text "range(1, n + 1)" is left out of the map on purpose, so its
  // size is unknown.
  g.range_text_members = {{"range(1, 0 + 1)", 0}, {"range(1, 3000000000 + 1)", 3000000000}, {"range(1, 2 + 1)", 2}};
  { Reification::LoopGuard loops(g, {"i", "j"}, {"range(1, 0 + 1)", "range(1, 3000000000 + 1)"}, false); }
  { Reification::LoopGuard loops(g, {"i", "j"}, {"range(1, 2 + 1)", "range(1, n + 1)"}, false); }
  // No import line appears, because neither pair uses itertools.
  EXPECT_EQ(g.seen, (std::vector<std::string>{"for i in range(1, 0 + 1):", "for j in range(1, 3000000000 + 1):",
                                               "for i in range(1, 2 + 1):", "for j in range(1, n + 1):"}));
}

TEST(GurobiLoops, FiltersOfEnclosingSumsFollowTheVariableThatCompletesThem) {
  using zarvo::gurobi::Reification;
  Recording g(model_with({}), Value());
  // Each entry pairs a variable with a condition text. "(j != i)" is filed under j, the later of
  // the two, since the condition cannot be evaluated until both are bound.
  g.scope_filters.emplace_back("j", "(j != i)");
  {
    Reification::LoopGuard loops(g, {"i", "j"}, {"range(1, 3 + 1)", "range(1, 3 + 1)"}, true);
    // Two loops and the if statement make three levels, so whatever is written inside the guard is
    // subject to the filter.
    EXPECT_EQ(g.indent_level, 3);
  }
  // The condition stands after the loop of j. One line earlier, Python would read j before the
  // loop has assigned it.
  EXPECT_EQ(g.seen, (std::vector<std::string>{"for i in range(1, 3 + 1):", "for j in range(1, 3 + 1):",
                                               "if (j != i):"}));
}

// ---- lists read through a held value, never through a temporary

namespace {

Value number(std::int64_t v) { return node({{"type", str("number")}, {"value", Value::integer(v)}}); }

}  // namespace

// The array names its tuple type and its index set but has no "value", and the model data is None,
// so the generator has to manage without any source of tuples.
TEST(GurobiGenerator, ATupleArrayWithoutTuplesIsAnEmptyMapping) {
  // Built by hand without its "value": the tuples read are an empty list the
  // generator holds (the sanitized run would report a read of a freed list).
  Value tuple_type = node({{"type", str("tuple_type")}, {"name", str("P")},
                           {"fields", Value::list({node({{"name", str("a")}, {"type", str("int")}})})}});
  Value set = node({{"type", str("set_of_tuples")}, {"name", str("S")}, {"tuple_type", str("P")},
                    {"value", Value::list()}});
  Value array = node({{"type", str("tuple_array")}, {"name", str("arr")}, {"tuple_type", str("P")},
                      {"index_set", str("S")}});
  GurobiCodeGenerator g(model_with({tuple_type, set, array}), Value());
  const std::string script = g.generate_code();
  // The line breaks on both sides pin a complete top-level statement: an indented or longer
  // assignment would not match.
  EXPECT_NE(script.find("\narr = {}\n"), std::string::npos) << script;
}

TEST(GurobiGenerator, ASumWithoutIteratorsInAFilterReadsNoFreedList) {
  Value x = decl("dvar", "x");
  x.as_dict().set("var_type", str("float"));
  // This sum has no "iterators" key at all, which differs from an empty list: code that walks the
  // iterators must supply a list of its own and keep it alive during the walk.
  Value sum = node({{"type", str("sum")}, {"expression", number(1)}});
  Value filter = node({{"type", str("binop")}, {"op", str(">=")}, {"left", sum}, {"right", number(0)}});
  Value row = node({{"type", str("constraint")}, {"op", str(">=")},
                    {"left", node({{"type", str("name")}, {"value", str("x")}})}, {"right", number(0)}});
  // The filter sits in "index_constraint", so the sum is visited while the forall's condition is
  // handled and not as part of the constraint's expression.
  Value forall = node({{"type", str("forall_constraint")},
                       {"iterators", Value::list({node({{"iterator", str("i")},
                                                        {"range", node({{"type", str("range_specifier")},
                                                                        {"start", number(1)}, {"end", number(2)}})}})})},
                       {"index_constraint", filter}, {"constraint", row}});
  Value model = model_with({x});
  model.as_dict().set("constraints", Value::list({forall}));
  GurobiCodeGenerator g(model, Value());
  const std::string script = g.generate_code();
  // The model's range 1..2 includes its end while Python's range leaves it out, hence the "+ 1" in
  // the text.
  EXPECT_NE(script.find("for i in range(1, 2 + 1):"), std::string::npos) << script;
}

// The accessor is the text by which generated code refers to a comparison's binary: a plain name,
// or a subscript when the binary depends on loop variables.
TEST(GurobiComparisonAccessor, NameAloneOrIndexedByTheScopeKey) {
  using zarvo::gurobi::Reification;
  auto meta = [](Value scope) { return node({{"name", str("_cmp_expr_3")}, {"scope_vars", scope}}); };
  // j is mapped to a different name so that the test can tell a translated variable from one
  // copied over unchanged.
  const Value its = node({{"i", str("i")}, {"j", str("jj")}});
  // No scope (missing, None, empty tuple or list): the name as it stands.
  EXPECT_EQ(Reification::comparison_expr_accessor(node({{"name", str("_cmp_expr_3")}}), its), "_cmp_expr_3");
  EXPECT_EQ(Reification::comparison_expr_accessor(meta(Value()), its), "_cmp_expr_3");
  EXPECT_EQ(Reification::comparison_expr_accessor(meta(Value::list()), its), "_cmp_expr_3");
  // One variable keys a one-element tuple; several keep the record's order; each is
  // written as the current iterators map it, itself where they map nothing.
  EXPECT_EQ(Reification::comparison_expr_accessor(meta(Value::list({str("i")})), its), "_cmp_expr_3[(i,)]");
  // The scope lists j before i, so the key is (jj, i), although the mapping lists i first.
  // Declaration and use must agree on this order or the lookup would miss.
  EXPECT_EQ(Reification::comparison_expr_accessor(meta(Value::list({str("j"), str("i")})), its),
            "_cmp_expr_3[(jj, i)]");
  EXPECT_EQ(Reification::comparison_expr_accessor(meta(Value::list({str("k")})), Value::dict()), "_cmp_expr_3[(k,)]");
  // A record without a name fails with the mapping's missing-key error, scoped or not.
  EXPECT_THROW(Reification::comparison_expr_accessor(node({{"scope_vars", Value::list({str("i")})}}), its),
               zarvo::KeyError);
  EXPECT_THROW(Reification::comparison_expr_accessor(node({}), its), zarvo::KeyError);
}

// The expected text is computed with the accessor and not typed in, so the test fails if the
// declaring side and the reading side ever build the key differently.
TEST(GurobiComparisonAccessor, MatchesTheAuxiliaryAComparisonUsedAsAValueIsWrittenWith) {
  // maximize sum(i in 1..2) (x[i] >= 1): inside the sum's generator the comparison's
  // binary is a mapping keyed by i, declared under the scope (i).
  Value x = decl("dvar_indexed", "x");
  x.as_dict().set("var_type", str("int"));
  x.as_dict().set("dimensions", Value::list({node({{"type", str("range_index")}, {"start", number(1)},
                                                    {"end", number(2)}})}));
  Value xi = node({{"type", str("indexed_name")}, {"name", str("x")},
                   {"dimensions", Value::list({node({{"type", str("name_reference_index")}, {"name", str("i")}})})}});
  // The comparison is an operand of "+ 0", so it is used as a number and needs a binary variable
  // to stand for its truth value.
  Value comparison = node({{"type", str("binop")}, {"op", str(">=")}, {"left", xi}, {"right", number(1)}});
  Value sum = node({{"type", str("sum")},
                    {"iterators", Value::list({node({{"iterator", str("i")},
                                                     {"range", node({{"type", str("range_specifier")},
                                                                     {"start", number(1)}, {"end", number(2)}})}})})},
                    {"expression", node({{"type", str("binop")}, {"op", str("+")}, {"left", comparison},
                                         {"right", number(0)}})}});
  Value model = model_with({x});
  model.as_dict().set("objective", node({{"type", str("maximize")}, {"expression", sum}}));
  GurobiCodeGenerator g(model, Value());
  const std::string script = g.generate_code();
  const std::string accessor = zarvo::gurobi::Reification::comparison_expr_accessor(
      node({{"name", str("_cmp_expr_1")}, {"scope_vars", Value::list({str("i")})}}), node({{"i", str("i")}}));
  // Pins the literal text too, so the searches below cannot pass with a wrong but consistent
  // accessor.
  EXPECT_EQ(accessor, "_cmp_expr_1[(i,)]");
  // declared under its scope, and read by the objective's generator through the same text
  EXPECT_NE(script.find("\n    " + accessor + " = model.addVar(vtype=GRB.BINARY)\n"), std::string::npos) << script;
  // Keeps the position of the objective, so that the next search skips the declaration, which
  // contains the same accessor.
  const std::size_t objective = script.find("model.setObjective(gp.quicksum(");
  ASSERT_NE(objective, std::string::npos) << script;
  // The use must come before the end of the objective's line. If it is missing, find returns npos,
  // the largest size_t, and the comparison fails as it should.
  EXPECT_LT(script.find(accessor + " + 0", objective), script.find('\n', objective)) << script;
}

TEST(GurobiLoops, RangeEndsAreReadThroughParenthesesAndUnaryMinus) {
  // (-1)..3000000000 is sized as -1..3000000000 is: the loop checks see its members.
  Value start = node({{"type", str("parenthesized_expression")},
                      {"expression", node({{"type", str("uminus")}, {"value", number(1)}})}});
  // The end is minus a negative literal, -(-3000000000), which gives 3000000000. That is beyond 32
  // bits, so the bounds have to be held in 64.
  Value end = node({{"type", str("uminus")}, {"value", number(-3000000000)}});
  Value rng = node({{"type", str("range_specifier")}, {"start", start}, {"end", end}});
  GurobiCodeGenerator g(model_with({}), Value());
  const auto [lo, hi] = zarvo::gurobi::data::get_range_bounds(g, rng, Value::dict());
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 3000000000);
  // Both ends count: 3000000000 - (-1) + 1 = 3000000002.
  EXPECT_EQ(zarvo::gurobi::data::known_domain_size(g, rng), std::optional<std::uint64_t>(3000000002u));
}
