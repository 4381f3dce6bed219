// Models written in OPL, parsed, their data taken in by the generator's data
// phase, columns entered as the variable phase names them; the model's own
// expressions are then evaluated through the generator's gateway.
#include <gtest/gtest.h>

#include <functional>

#include "core/pyformat.hpp"
#include "opl/model_parser.hpp"
#include "sparse/generator.hpp"
#include "symbol_host.hpp"

using namespace zarvo;
using namespace zarvo::sparse;
using zarvo::sparse::testing::lit;
using zarvo::sparse::testing::form;
using zarvo::sparse::testing::semantic_message;

namespace {

const char* kModel = R"(
tuple Arc { int src; string dst; float cost; }
{Arc} Arcs = ...;
{string} S = {"a", "b"};
range R = 1..3;
range E = ...;
int n = 2;
float p[S] = [4.5, 5.5];
float c[R] = ...;
float d[E] = ...;
float w[Arcs] = [7, 8, 9];
dvar float+ x[R];
dvar float+ y[Arcs];
minimize sum(i in R: i != n) c[i] * x[i] + sum(a in Arcs) a.cost * y[a];
subject to {
  forall(s in S) ct: x[n+1] + y[<1, s, 2.0>] - (x[1] - d[0]) <= p[s] + w[<2, "b", 3.5>];
}
)";

struct E2E : ::testing::Test {
  Value ast = opl::parse_model(kModel);
  std::unique_ptr<SciPyCSCCodeGenerator> gen;

  void build(const char* data) {
    gen = std::make_unique<SciPyCSCCodeGenerator>(ast, lit(data));
    gen->generate_data_declarations(gen->data_dict);
    gen->tuple_types = lit("{'Arc': [{'name': 'src'}, {'name': 'dst'}, {'name': 'cost'}]}");
    for (const char* col : {"x_1", "x_2", "x_3", "y[(1, 'a', 2.0)]", "y[(1, 'b', 2.0)]", "y[(2, 'b', 3.5)]"})
      gen->add_column(col, ColumnBounds{Value::integer(0), Value()}, 0);
  }
  const Value& objective_sum(int k) {
    const Value& e = *ast.get("objective")->get("expression");
    return *e.get(k == 0 ? zarvo::Key("left") : zarvo::Key("right"));
  }
  const Value& constraint() { return *ast.get("constraints")->items()[0].get("constraint"); }
};

const char* kData =
    "{'Arcs': [(1, 'a', 2.0), (1, 'b', 2.0), (2, 'b', 3.5)], 'c': [10, 20, 30],"
    " 'E': {'type': 'range_data', 'start': 0, 'end': 1}, 'd': [100, 200]}";

TEST_F(E2E, ConstraintSidesEvaluateToLinearForms) {
  build(kData);
  Value env = lit("{'s': 'b'}");
  EXPECT_EQ(form(gen->eval_expr(*constraint().get("left"), env)),
            "({'x_3': 1.0, \"y[(1, 'b', 2.0)]\": 1.0, 'x_1': -1.0}, 100)");
  // p over the set S reads position 2 for 'b'; w over the arcs reads the
  // value of the arc's position.
  EXPECT_EQ(form(gen->eval_expr(*constraint().get("right"), env)), "({}, 14.5)");
  EXPECT_TRUE(gen->symbols().has_evaluator());
}

TEST_F(E2E, SumTermsAndFields) {
  build(kData);
  const Value& first = objective_sum(0);
  // The term's operands: c[i] from the data, x[i] a column.
  const Value& term = *first.get("expression");
  EXPECT_EQ(form(gen->eval_expr(*term.get("left"), lit("{'i': 3}"))), "({}, 30)");
  EXPECT_EQ(form(gen->eval_expr(*term.get("right"), lit("{'i': 3}"))), "({'x_3': 1.0}, 0.0)");
  // a.cost and y[a] over the set of tuples.
  const Value& term2 = *objective_sum(1).get("expression");
  Value env = lit("{'a': (2, 'b', 3.5)}");
  EXPECT_EQ(form(gen->eval_expr(*term2.get("left"), env)), "({}, 3.5)");
  EXPECT_EQ(form(gen->eval_expr(*term2.get("right"), env)), "({\"y[(2, 'b', 3.5)]\": 1.0}, 0.0)");
  EXPECT_EQ(gen->symbols().evaluator().find_tuple_type_for_iterator(Value::str("a")), std::nullopt);
}

TEST_F(E2E, MissingDataAndIndicesOutsideTheDomainAreClearErrors) {
  // c is declared with "= ...": data without it is refused at its declaration.
  try {
    build("{'Arcs': [(1, 'a', 2.0), (1, 'b', 2.0), (2, 'b', 3.5)], 'E': {'type': 'range_data', 'start': 0, 'end': 1}, 'd': [100, 200]}");
    ADD_FAILURE() << "data without c was accepted";
  } catch (const SemanticError& e) {
    EXPECT_TRUE(e.lineno().is_none());  // the sparse back end names no line
    EXPECT_EQ(e.message().rfind("Parameter 'c' is declared with '= ...', but the data gives no value for it.", 0), 0u);
  }
  // Keyed data without the key 1: c[1] is looked up and not found.
  build("{'Arcs': [(1, 'a', 2.0), (1, 'b', 2.0), (2, 'b', 3.5)], 'E': {'type': 'range_data', 'start': 0, 'end': 1}, 'd': [100, 200], 'c': {2: 20.0, 3: 30.0}}");
  const Value& term = *objective_sum(0).get("expression");
  std::string msg = semantic_message([&] { gen->eval_expr(*term.get("left"), lit("{'i': 1}")); });
  EXPECT_EQ(msg.rfind("Parameter or variable 'c' with indices [1] not found in environment.", 0), 0u) << msg;
  // x over 1..3 read at 4: the declared domain is named.
  EXPECT_EQ(semantic_message([&] { gen->eval_expr(*term.get("right"), lit("{'i': 4}")); }),
            "Index [4] for 'x' is out of declared domain (4 not in [1..3])");
  // An arc that is not in the set: no column, no data, no inline value.
  Value env = lit("{'a': (9, 'z', 1.0)}");
  const Value& term2 = *objective_sum(1).get("expression");
  EXPECT_EQ(semantic_message([&] { gen->eval_expr(*term2.get("right"), env); }),
            "Not found: tuple-indexed variable or parameter 'y[(9, 'z', 1.0)]'");
  // The external range starts at 0: d[0] is the first entry, d[-1] and d[2] are outside.
  Value d_ref = lit("{'type': 'indexed_name', 'name': 'd', 'dimensions': [{'type': 'name_reference_index', 'name': 'k'}]}");
  EXPECT_EQ(form(gen->eval_expr(d_ref, lit("{'k': 0}"))), "({}, 100)");
  EXPECT_THROW(gen->eval_expr(d_ref, lit("{'k': -1}")), SemanticError);
  EXPECT_THROW(gen->eval_expr(d_ref, lit("{'k': 2}")), SemanticError);
}

}  // namespace
