// Building blocks of the implication and boolean-relation forms, over a
// generator whose data and variable phases have run on a small OPL model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/pyformat.hpp"
#include "opl/model_parser.hpp"
#include "sparse/form_blocks.hpp"
#include "sparse/recognisers.hpp"
#include "sparse/generator.hpp"
#include "symbol_host.hpp"

using namespace zarvo;
using namespace zarvo::sparse;
using zarvo::sparse::testing::lit;

namespace {

// The four declarations become columns 0 to 3 in this order: a, b, x, y. The rows expected below
// rely on it, since a and b appear as columns 0 and 1 and the first flag added later is column 4.
const char* kModel = R"(
dvar boolean a;
dvar boolean b;
dvar float x;
dvar float y;
minimize x;
subject to { x >= 0; }
)";

// The members are declared in dependency order. Destruction runs in reverse, so the dispatcher
// goes before the build it was made from, and the build before its generator.
struct Blocks : ::testing::Test {
  std::unique_ptr<SciPyCSCCodeGenerator> gen;
  std::unique_ptr<ConstraintBuild> build;
  std::unique_ptr<Dispatcher> disp;

  void SetUp() override {
    gen = std::make_unique<SciPyCSCCodeGenerator>(opl::parse_model(kModel), Value::dict());
    // Data declarations and variables have to be processed before the ConstraintBuild is made,
    // because the tests look columns up by name straight away.
    gen->generate_data_declarations(gen->data_dict);
    gen->build_variables();
    build = std::make_unique<ConstraintBuild>(*gen);
    disp = std::make_unique<Dispatcher>(*build);
  }

  // (rows, cols, data, rhs) of a block.
  static std::string block(const RowBlock& blk) {
    // Entries are printed in stored order without sorting, so a comparison pins the column order
    // as well as the values. A row without entries shows up only as an extra number after "rhs".
    std::string out;
    for (std::size_t k = 0; k < blk.rows.size(); ++k) {
      out += '(';
      out += std::to_string(blk.rows[k]);
      out += ',';
      out += std::to_string(blk.cols[k]);
      out += ',';
      out += float_repr(blk.data[k]);
      out += ')';
    }
    out += " rhs";
    for (double v : blk.rhs) {
      out += ' ';
      out += float_repr(v);
    }
    return out;
  }
};

std::string semantic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const SemanticError& e) {
    // The message without its repair hint.
    const std::string& m = e.message();
    // When the message has no hint, find returns npos and substr keeps the whole text.
    return m.substr(0, m.find(" Hint:"));
  }
  return "<no error>";
}

// Each entry is followed by a comma and a space, the last one too, so a form with one coefficient
// reads "{x: -1.0, } 2.0".
std::string linear(const ImplicationLinear& q) {
  std::string out = "{";
  for (const auto& [k, v] : q.coeffs) out += k + ": " + float_repr(v) + ", ";
  return out + "} " + float_repr(q.constant);
}

}  // namespace

TEST_F(Blocks, BoolRelationRowsByOperator) {
  // The returned word names the block that received the row. For "==" the row is a - b = 0, hence
  // 1.0 in column 0 and -1.0 in column 1.
  EXPECT_EQ(emit_bool_relation(*build, "==", "a", "b"), "eq");
  EXPECT_EQ(emit_bool_relation(*build, ">=", "b", "a"), "ub");
  EXPECT_EQ(emit_bool_relation(*build, "<=", "a", "a"), "ub");
  EXPECT_EQ(block(build->state.eq), "(0,0,1.0)(0,1,-1.0) rhs 0.0");
  // b >= a as -b + a <= 0, columns ascending; a <= a is an empty row.
  EXPECT_EQ(block(build->state.ub), "(0,0,1.0)(0,1,-1.0) rhs 0.0 0.0");
  EXPECT_THROW(emit_bool_relation(*build, "==", "a", "nobody"), KeyError);
  // The right-hand side count is still one, so the failed lookup of "nobody" added no right-hand
  // side to the equality block.
  EXPECT_EQ(build->state.eq.rhs.size(), 1u);
}

TEST_F(Blocks, NormalisationKeepsConjunctiveAntecedentsWhole) {
  const Value env = Value::dict();
  Value ant = lit(
      "{'type': 'constraint', 'op': '==', 'right': {'type': 'boolean_literal', 'value': True},"
      " 'left': {'type': 'parenthesized_expression', 'expression': {'type': 'and',"
      "  'left': {'type': 'binop', 'op': '>=', 'sem_type': 'boolean', 'left': {'type': 'name', 'value': 'x'},"
      "           'right': {'type': 'number', 'value': 1}},"
      "  'right': {'type': 'binop', 'op': '<=', 'sem_type': 'boolean', 'left': {'type': 'name', 'value': 'y'},"
      "           'right': {'type': 'number', 'value': 2}}}}}");
  // Here the true literal stands on the left, while the antecedent has it on the right. The
  // consequent is a single comparison, so it comes back as a constraint node with that
  // comparison's own operator and sides.
  Value cons = lit(
      "{'type': 'constraint', 'op': '==', 'left': {'type': 'boolean_literal', 'value': True},"
      " 'right': {'type': 'binop', 'op': '<=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 3}}}");
  auto [a, c] = normalize_implication_nodes(*disp, ant, cons, env);
  // The conjuncts are not imposed on their own: nothing is written.
  EXPECT_TRUE(build->state.ub.rhs.empty() && build->state.eq.rhs.empty());
  // Identity is checked, not equality: the antecedent must come back as the same node, still
  // wrapped in its comparison with true.
  EXPECT_TRUE(a.same_object(ant));
  EXPECT_EQ(py_repr(c), "{'type': 'constraint', 'op': '<=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': "
                        "'number', 'value': 3}}");
  // Two wrappers are not stripped by the comparison unwrapper.
  Value twice = lit(
      "{'type': 'constraint', 'op': '==', 'right': {'type': 'boolean_literal', 'value': True},"
      " 'left': {'type': 'parenthesized_expression', 'expression': {'type': 'parenthesized_expression',"
      "  'expression': {'type': 'binop', 'op': '<=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 3}}}}}");
  EXPECT_TRUE(rec::unwrap_bool_eq_true(twice).same_object(twice));
}

TEST_F(Blocks, ImplicationFlagsFormsAndConsequents) {
  const Value env = Value::dict();
  EXPECT_EQ(new_implication_flag(*build), "implication_flag_c0");
  EXPECT_EQ(new_implication_flag(*build), "implication_flag_c1");
  // The second flag is the newest column, so its index is the last one. Adding a flag has to
  // extend the integrality and objective vectors together with the names.
  const std::size_t flag = gen->var_names.size() - 1;
  EXPECT_EQ((*gen->integrality)[flag], 1);
  EXPECT_EQ(gen->c.size(), gen->var_names.size());

  Value gt = lit("{'type': 'constraint', 'op': '>', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 2}}");
  // x > 2 is written as -x + 2 <= 0, which gives coefficient -1.0 and constant 2.0. With the last
  // argument true the constant grows by 0.000001, so x = 2 no longer satisfies the row.
  EXPECT_EQ(linear(emit_consequent(*build, gt, ">", env, false)), "{x: -1.0, } 2.0");
  EXPECT_EQ(linear(emit_consequent(*build, gt, ">", env, true)), "{x: -1.0, } 2.000001");
  // The operator argument decides the outcome, not the node's own 'op': the same "greater than"
  // node is refused once "==" or "!=" is passed.
  EXPECT_EQ(semantic_message([&] { emit_consequent(*build, gt, "==", env, true); }),
            "Equality consequent not yet supported");
  EXPECT_EQ(semantic_message([&] { emit_consequent(*build, gt, "!=", env, true); }), "Unsupported consequent operator");
  EXPECT_EQ(semantic_message([&] { implication_linear(*build, Value(), env); }),
            "Unsupported expression in implication linearization");

  // x <= x: the entry stays at 0.0 and the row stores only the flag.
  ImplicationLinear same = implication_difference(*build, lit("{'type': 'name', 'value': 'x'}"),
                                                  lit("{'type': 'name', 'value': 'x'}"), env);
  EXPECT_EQ(linear(same), "{x: 0.0, } 0.0");
  implication_flag_row(*build, same.coeffs, "implication_flag_c0", 5.0, 7.0);
  // The row number 0 and the single right-hand side also show that the emit_consequent calls above
  // returned their forms without writing to this block.
  EXPECT_EQ(block(build->state.ub), "(0,4,5.0) rhs 7.0");
  Coeffs unknown;
  unknown.add("nobody", 1.0);
  EXPECT_EQ(semantic_message([&] { implication_flag_row(*build, unknown, "implication_flag_c0", 1.0, 0.0); }),
            "Variable 'nobody' not indexed");
}

TEST(ConstraintBuildRun, SwitchRestoredAndColumnsKeptWhenAConstraintFails) {
  SciPyCSCCodeGenerator gen(opl::parse_model(R"(
dvar float x in 0..10;
minimize x;
subject to { (x <= 1 || x >= 5) == true; x * x <= 2; }
)"),
                            Value::dict());
  gen.generate_data_declarations(gen.data_dict);
  gen.build_variables();
  // The product x * x in the second constraint makes the build raise after the first constraint
  // has already added its columns.
  EXPECT_THROW(gen.build_constraints(), SemanticError);
  // The switch has to be off again even though the build was left through an exception.
  EXPECT_FALSE(gen.allow_symbolic_bool());
  // The flags of the first constraint stay; the matrices were not set.
  EXPECT_EQ(gen.var_names.size(), 3u);
  EXPECT_TRUE(gen.ub_rows.empty() && gen.b_ub.empty());
}
