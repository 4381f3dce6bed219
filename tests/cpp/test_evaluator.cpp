// The expression evaluator's first half: dispatcher and literals, sums and
// differences, names, indexed names, tuple-indexed references, tuple
// literals, conditionals and sum filters, and the tuple type of an iterator.
#include <gtest/gtest.h>

#include <functional>

#include "core/pyformat.hpp"
#include "symbol_host.hpp"

using namespace zarvo;
using namespace zarvo::sparse;
using zarvo::sparse::testing::lit;
using zarvo::sparse::testing::form;
using zarvo::sparse::testing::semantic_message;
using zarvo::sparse::testing::TestHost;

namespace {

// Node builders for readable cases.
std::string num(double v) { return "{'type': 'number', 'value': " + float_repr(v) + "}"; }
// The value stays an integer, so a result prints as 3 and not 3.0. The expected strings below
// depend on that difference between this builder and num.
std::string inum(int v) { return "{'type': 'number', 'value': " + std::to_string(v) + "}"; }
// A name node keeps its identifier under 'value', whereas the reference node built by ref keeps it
// under 'name'.
std::string name(const char* n) { return std::string("{'type': 'name', 'value': '") + n + "'}"; }
// No 'sem_type' is set, so a comparison built here is not recognised by is_bool_expr. Cases that
// need a boolean node spell it out by hand.
std::string bin(const char* op, const std::string& l, const std::string& r) {
  return std::string("{'type': 'binop', 'op': '") + op + "', 'left': " + l + ", 'right': " + r + "}";
}
std::string ref(const char* n) { return std::string("{'type': 'name_reference_index', 'name': '") + n + "'}"; }
// The dimensions are spliced in as text, so several indices are passed as one string with commas
// between the nodes.
std::string idx(const char* n, const std::string& dims) {
  return std::string("{'type': 'indexed_name', 'name': '") + n + "', 'dimensions': [" + dims + "]}";
}

// The host must be declared before symbols, because members are initialised in declaration order
// and symbols is constructed from the host. A test may still add columns or replace the data
// afterwards, as the host is read during evaluation.
struct Fixture : ::testing::Test {
  TestHost host;
  Symbols symbols{host};
  LinearForm ev(const std::string& node, const char* env = "{}") { return symbols.eval_expr(lit(node.c_str()), lit(env)); }
};

using Evaluator = Fixture;

TEST_F(Evaluator, GatewayCreatesOneEvaluatorOnFirstUse) {
  EXPECT_FALSE(symbols.has_evaluator());
  // An environment of None is rejected before an evaluator is created, which the next check
  // confirms.
  EXPECT_THROW(symbols.eval_index_expr(lit(ref("i").c_str()), Value()), TypeError);
  EXPECT_FALSE(symbols.has_evaluator());
  LinearForm f = symbols.eval_index_expr(lit(ref("i").c_str()), lit("{'i': 3}"));
  EXPECT_EQ(form(f), "({}, 3)");
  // The address is kept to show that later calls reuse this evaluator instead of building another
  // one.
  ExpressionEvaluator* first = &symbols.evaluator();
  EXPECT_EQ(form(symbols.eval_expr(lit(inum(3).c_str()))), "({}, 3)");
  EXPECT_EQ(first, &symbols.evaluator());
  EXPECT_EQ(&first->parent, &symbols);
}

TEST_F(Evaluator, LiteralsAndDispatch) {
  struct Case {
    std::string node;
    const char* expected;
  };
  // Boolean literals evaluate to the floats 1.0 and 0.0, and one without a value counts as false.
  // Nested parentheses disappear, and a bare constraint node gives zero.
  for (const Case& c : std::vector<Case>{
           {inum(3), "({}, 3)"},
           {num(2.5), "({}, 2.5)"},
           {"{'type': 'number_literal_index', 'value': 2}", "({}, 2)"},
           {"{'type': 'string_literal', 'value': 'a'}", "({}, 'a')"},
           {"{'type': 'boolean_literal', 'value': True}", "({}, 1.0)"},
           {"{'type': 'boolean_literal', 'value': False}", "({}, 0.0)"},
           {"{'type': 'boolean_literal'}", "({}, 0.0)"},
           {"{'type': 'parenthesized_expression', 'expression': {'type': 'parenthesized_expression', 'expression': " + inum(4) + "}}", "({}, 4)"},
           {"{'type': 'constraint'}", "({}, 0.0)"}}) {
    EXPECT_EQ(form(ev(c.node)), c.expected) << c.node;
  }
  // Calling the handler directly must give the same pair as going through the dispatcher.
  EXPECT_EQ(form(symbols.evaluator().eval_number(lit(inum(3).c_str()), Value::dict())), "({}, 3)");
  // A function call has no handler: the not-implemented error names its kind.
  const std::string sqrt9 = "{'type': 'funcall', 'name': 'sqrt', 'args': [" + inum(9) + "]}";
  // The exception is caught by hand because its text is compared; FAIL covers the case where
  // nothing is thrown.
  try {
    ev(sqrt9);
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Expression type 'funcall' is not supported by the SciPy code generator.");
  }
  // The handler table has no entry for function calls, so the result 3.0 below is reached by a
  // route outside the table that depends on the host's switch.
  EXPECT_EQ(ExpressionEvaluator::get_handler("funcall"), nullptr);
  // A host that computes data (the compiler core's computed data) works the functions
  // of data out: sqrt of a constant; a call without its one argument is an error.
  host.data_functions = true;
  EXPECT_EQ(form(ev(sqrt9)), "({}, 3.0)");
  // Searching backwards from position 0 matches only at the start, so a result of 0 means that the
  // message begins with the given text.
  EXPECT_EQ(semantic_message([&] { ev("{'type': 'funcall', 'name': 'sqrt', 'args': []}"); }).rfind("Only sqrt(a)", 0),
            0u);
  // The switch is turned off again so that the kinds below are judged as for a host that does not
  // compute data.
  host.data_functions = false;
  try {
    ev("{'type': 'tuple_set'}");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Expression type 'tuple_set' is not supported by the SciPy code generator.");
  }
  EXPECT_EQ(semantic_message([&] { ev("{'value': 1}"); }),
            "Unsupported expr type: missing or non-string 'type'"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // The failures are kept apart by type: a node that is not a mapping is a TypeError, and a known
  // kind that lacks its required field is a KeyError.
  EXPECT_THROW(symbols.eval_expr(Value::list()), TypeError);
  EXPECT_THROW(ev("{'type': 'number'}"), KeyError);
  EXPECT_EQ(ExpressionEvaluator::get_handler("number"), &ExpressionEvaluator::eval_number);
  EXPECT_EQ(ExpressionEvaluator::get_handler("implies"), nullptr);
  // This kind has no handler either, although the table of literals above evaluates it to 2.
  EXPECT_EQ(ExpressionEvaluator::get_handler("number_literal_index"), nullptr);
  // Eighteen kinds have a handler. The compiler core's aggregates over a domain and entries
  // of array fields have none: only a host that computes data works them out.
  for (const char* kind : {"and", "binop", "boolean_literal", "conditional", "field_access", "index_expr",
                           "indexed_name", "maxl", "minl", "name", "name_reference_index", "not", "number", "or",
                           "parenthesized_expression", "sum", "tuple_literal", "uminus"})
    EXPECT_NE(ExpressionEvaluator::get_handler(kind), nullptr) << kind;
  for (const char* kind : {"min_agg", "max_agg", "tuple_field_element", "aux_var", "field_access_index"}) {
    EXPECT_EQ(ExpressionEvaluator::get_handler(kind), nullptr) << kind;
    try {
      // The nodes carry nothing but a type, and the error still names the kind rather than a
      // missing field.
      ev(std::string("{'type': '") + kind + "'}");
      FAIL() << kind;
    } catch (const NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Expression type '") + kind +
                                           "' is not supported by the SciPy code generator.");
    }
  }
}

TEST_F(Evaluator, ImplicationIsRewrittenAsNotOr) {
  // Both operands are kept as values so that the identity checks below can tell sharing from
  // copying.
  Value a = lit(name("a").c_str()), b = lit(name("b").c_str());
  Value imp = Value::dict();
  imp.as_dict().set("type", Value::str("implies"));
  imp.as_dict().set("left", a);
  imp.as_dict().set("right", b);
  imp.as_dict().set("sem_type", Value::str("boolean"));
  Value r = ExpressionEvaluator::rewrite_implies(imp);
  EXPECT_EQ(py_repr(r), "{'type': 'or', 'left': {'type': 'not', 'value': {'type': 'name', 'value': 'a'}}, 'right': {'type': 'name', 'value': 'b'}}");
  // The rewritten node refers to the original operands, a under the negation and b on the right,
  // instead of duplicating their subtrees.
  EXPECT_TRUE(r.get("right")->same_object(b));
  EXPECT_TRUE(r.get("left")->get("value")->same_object(a));
  // The input still has its four entries, so the rewrite built a new node and left the implication
  // as it was. The result does not take over 'sem_type'.
  EXPECT_EQ(imp.as_dict().size(), 4u);
}

TEST_F(Evaluator, AdditionSubtractionNegation) {
  host.add_column("x");
  host.add_column("y");
  // The data value of t is a string, which makes it a symbolic constant: arithmetic on it builds
  // text instead of a number.
  host.data = lit("{'t': 'sym'}");
  struct Case {
    std::string node;
    const char* expected;
  };
  // This is -(x + 3). The sign has to reach both the coefficient and the constant, giving -1.0 and
  // -3.
  std::string neg_sum = "{'type': 'uminus', 'value': {'type': 'parenthesized_expression', 'expression': " +
                        bin("+", name("x"), inum(3)) + "}}";
  // Cancelled variables stay in the form with 0.0, and entries keep the order in which they were
  // first met. In the last case y - x + 2 - y leaves y at 0.0 ahead of x at -1.0. A text or tuple
  // operand turns the constant into a bracketed expression, in which the integer 1 appears as 1.0.
  for (const Case& c : std::vector<Case>{
           {bin("+", name("x"), name("y")), "({'x': 1.0, 'y': 1.0}, 0.0)"},
           {bin("+", name("x"), name("x")), "({'x': 2.0}, 0.0)"},
           {bin("-", name("x"), name("x")), "({'x': 0.0}, 0.0)"},
           {bin("-", inum(3), name("y")), "({'y': -1.0}, 3)"},
           {bin("-", inum(2), inum(5)), "({}, -3)"},
           {bin("+", name("t"), inum(1)), "({}, '(sym) + (1.0)')"},
           {bin("-", name("x"), name("tp")), "({'x': 1.0}, \"(0.0) - ((1, 'a'))\")"},
           {neg_sum, "({'x': -1.0}, -3)"},
           {"{'type': 'uminus', 'value': " + inum(0) + "}", "({}, 0)"},
           {"{'type': 'uminus', 'value': " + bin("+", name("t"), name("x")) + "}", "({'x': -1.0}, '-((sym) + (0.0))')"},
           {bin("-", bin("+", bin("-", name("y"), name("x")), inum(2)), name("y")), "({'y': 0.0, 'x': -1.0}, 2)"}}) {
    EXPECT_EQ(form(ev(c.node, "{'tp': (1, 'a')}")), c.expected) << c.node;
  }
  EXPECT_TRUE(ExpressionEvaluator::is_bool_expr(lit("{'type': 'boolean_literal'}")));
  // The boolean reading of a comparison comes from its 'sem_type', since the same operator without
  // that field is rejected on the next line.
  EXPECT_TRUE(ExpressionEvaluator::is_bool_expr(lit(("{'type': 'binop', 'op': '==', 'sem_type': 'boolean', 'left': 1, 'right': 2}"))));
  EXPECT_FALSE(ExpressionEvaluator::is_bool_expr(lit(bin("==", inum(1), inum(2)).c_str())));
  EXPECT_FALSE(ExpressionEvaluator::is_bool_expr(Value::str("x")));
  // A boolean counts as a number, as in Python, but a string of digits does not.
  EXPECT_TRUE(ExpressionEvaluator::is_num(Value::boolean(true)));
  EXPECT_FALSE(ExpressionEvaluator::is_num(Value::str("2")));
}

std::string column(int k) {
  std::string out = "x";
  out += std::to_string(k);
  return out;
}

// A sum written as a long chain nests on its left side, one level per term. The chain here is four
// times as deep as the nesting that raises RecursionError further down, so it has to be folded
// without one recursive call per level.
TEST_F(Evaluator, LongLeftDeepSumFoldsWithoutDeepRecursion) {
  const int n = 20000;
  for (int k = 0; k < n; ++k) host.add_column(column(k));
  Value node = lit(name("x0").c_str());
  for (int k = 1; k < n; ++k) {
    Value b = Value::dict();
    b.as_dict().set("type", Value::str("binop"));
    // Odd positions are added and even ones subtracted, so x1 ends with 1.0 and x2 with -1.0.
    b.as_dict().set("op", Value::str(k % 2 ? "+" : "-"));
    b.as_dict().set("left", node);
    b.as_dict().set("right", lit(name(column(k).c_str()).c_str()));
    node = b;
  }
  LinearForm f = symbols.eval_expr(node);
  // ASSERT stops the test on a wrong size, so the entries are not indexed when they might not
  // exist.
  ASSERT_EQ(f.coeffs.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(f.coeffs.items()[1].second, 1.0);
  EXPECT_EQ(f.coeffs.items()[2].second, -1.0);
  // Deep nesting of another kind ends in a clear error.
  Value deep = lit(inum(1).c_str());
  for (int k = 0; k < 5000; ++k) {
    Value p = Value::dict();
    p.as_dict().set("type", Value::str("uminus"));
    p.as_dict().set("value", deep);
    deep = p;
  }
  EXPECT_THROW(symbols.eval_expr(deep), RecursionError);
  // Tuple literals nest through their element lists, so the depth limit is checked for them
  // separately, through both the expression and the index entry points.
  Value nested = Value::list();
  for (int k = 0; k < 5000; ++k) {
    Value t = Value::dict();
    t.as_dict().set("type", Value::str("tuple_literal"));
    t.as_dict().set("elements", Value::list_of({nested}));
    nested = t;
  }
  EXPECT_THROW(symbols.eval_expr(nested), RecursionError);
  EXPECT_THROW(symbols.eval_index_expr(nested, Value::dict()), RecursionError);
}

// A plain name is looked up in a fixed order. The environment wins over a column, as x bound to 7
// gives 7, and a column wins over data, as x gives a coefficient although the data holds 3.
TEST_F(Evaluator, Names) {
  host.add_column("x");
  host.data = lit("{'cap': 40, 'x': 3}");
  EXPECT_EQ(form(ev(name("x"))), "({'x': 1.0}, 0.0)");
  EXPECT_EQ(form(ev(name("cap"))), "({}, 40)");
  EXPECT_EQ(form(ev(name("i"), "{'i': 2}")), "({}, 2)");
  EXPECT_EQ(form(ev(name("i"), "{'i': 'north'}")), "({}, 'north')");
  EXPECT_EQ(form(ev(name("i"), "{'i': (1, 'a')}")), "({}, (1, 'a'))");
  EXPECT_EQ(form(ev(name("x"), "{'x': 7}")), "({}, 7)");
  // Numbers, strings and tuples from the environment are accepted as values, but a list is
  // refused, and a mapping is refused because its tuple type is not known.
  EXPECT_EQ(semantic_message([&] { ev(name("l"), "{'l': [1]}"); }),
            "ExpressionEvaluator.eval: handler for type 'name' returned non-tuple result: ({}, [1])");
  EXPECT_EQ(semantic_message([&] { ev(name("m"), "{'m': {'a': 1}}"); }),
            "A tuple of 'm' ({'a': 1}) cannot be read as a value here: its tuple type is not known.");
  std::string msg = semantic_message([&] { ev(name("y")); });
  EXPECT_EQ(msg.rfind("Parameter or variable 'y' with indices None not found in environment.", 0), 0u) << msg;
}

TEST_F(Evaluator, IndexedNames) {
  // The declarations supply the domain of each name. An index that is a set member, such as 'b' in
  // S, is turned into its position before positional data is read.
  host.ast = lit(
      "{'declarations': ["
      "{'type': 'typed_set', 'name': 'S', 'value': ['a', 'b', 'c']},"
      "{'type': 'set_declaration', 'name': 'D', 'value': ['a', 'b', 'c']},"
      "{'type': 'dvar_indexed', 'name': 'x', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 3}}]},"
      "{'type': 'dvar_indexed', 'name': 'z', 'dimensions': [{'type': 'named_set_dimension', 'name': 'S'}]},"
      "{'type': 'parameter_external', 'name': 'p', 'dimensions': [{'type': 'named_set_dimension', 'name': 'S'}]},"
      "{'type': 'parameter_external', 'name': 'pd', 'dimensions': [{'type': 'named_set_dimension', 'name': 'D'}]},"
      "{'type': 'parameter_external', 'name': 'q', 'dimensions': [{'type': 'named_set_dimension', 'name': 'S'}, {'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 3}}]},"
      "{'type': 'parameter_external', 'name': 'c', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 3}}]},"
      "{'type': 'parameter_external', 'name': 'r', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 2}}]},"
      "{'type': 'parameter_external', 'name': 'pm', 'dimensions': [{'type': 'named_set_dimension', 'name': 'S'}]}]}");
  // The entry pm__map holds a value keyed by member, while pm itself holds zeros. Reading 9 for
  // pm['b'] therefore shows that the keyed entry is preferred.
  host.data = lit(
      "{'S': ['a', 'b', 'c'], 'p': [1, 2, 3], 'pd': [4, 5, 6], 'q': [[1, 2, 3], [4, 5, 6], [7, 8, 9]],"
      " 'c': [10, 20, 30], 'r': [[1, 2], [3, 4]], 'pm__map': {'b': 9}, 'pm': [0, 0, 0], 'k': 2, 'flag': True}");
  // Single columns are entered for x and z, so any other index of x has to fall through to the
  // domain check.
  host.add_column("x_2");
  host.add_column("z_b");
  struct Case {
    std::string node;
    const char* env;
    const char* expected;
  };
  std::string b = "{'type': 'string_literal', 'value': 'b'}";
  // For q['b', 3] the member 'b' is the second in S, so row [4, 5, 6] is taken and its third entry
  // is 6. The index k has no binding in the environment and comes from the data as 2, which leads
  // to column x_2.
  for (const Case& c : std::vector<Case>{
           {idx("x", ref("i")), "{'i': 2}", "({'x_2': 1.0}, 0.0)"},
           {idx("x", ref("k")), "{}", "({'x_2': 1.0}, 0.0)"},
           {idx("x", bin("+", name("i"), inum(1))), "{'i': 1}", "({'x_2': 1.0}, 0.0)"},
           {idx("z", b), "{}", "({'z_b': 1.0}, 0.0)"},
           {idx("c", "{'type': 'number_literal_index', 'value': 2}"), "{}", "({}, 20)"},
           {idx("p", b), "{}", "({}, 2)"},
           {idx("pd", ref("s")), "{'s': 'c'}", "({}, 6)"},
           {idx("q", b + ", {'type': 'number_literal_index', 'value': 3}"), "{}", "({}, 6)"},
           {idx("pm", b), "{}", "({}, 9)"},
           {idx("c", idx("c", "{'type': 'number_literal_index', 'value': 1}") + "") , "{}", "<error>"}}) {
    // The marker "<error>" stands for a case that must raise, so it is handled before any text is
    // compared.
    if (std::string(c.expected) == "<error>") {
      EXPECT_THROW(ev(c.node, c.env), SemanticError);
      continue;
    }
    EXPECT_EQ(form(ev(c.node, c.env)), c.expected) << c.node;
  }
  // Outside the declared domain without a column: the domain error.
  EXPECT_EQ(semantic_message([&] { ev(idx("x", ref("i")), "{'i': 4}"); }),
            "Index [4] for 'x' is out of declared domain (4 not in [1..3])");
  // A member that is not in the set is passed unchanged and not found.
  std::string msg = semantic_message([&] { ev(idx("p", "{'type': 'string_literal', 'value': 'zz'}")); });
  EXPECT_EQ(msg.rfind("Parameter or variable 'p' with indices ['zz'] not found in environment.", 0), 0u) << msg;
  // A row of a two-dimensional parameter is no scalar.
  EXPECT_EQ(semantic_message([&] { ev(idx("r", "{'type': 'number_literal_index', 'value': 1}")); }),
            "Expected float, str, or dict for parameter value, got <class 'list'>: [1, 2]");
  // An unknown name used as an index is reported, not read as zero.
  msg = semantic_message([&] { ev(idx("c", ref("nowhere"))); });
  EXPECT_EQ(msg.rfind("Parameter or variable 'nowhere' with indices None not found in environment.", 0), 0u) << msg;
  // The index-expression handler on a name reference and on tuple literals.
  EXPECT_EQ(form(ev("{'type': 'name_reference_index', 'name': 'i'}", "{'i': 3}")), "({}, 3)");
  // Evaluated on its own, an unbound reference yields its own name as text. Used as an index of c
  // just above, the same kind of node is an error.
  EXPECT_EQ(form(ev("{'type': 'name_reference_index', 'name': 'j'}")), "({}, 'j')");
  // Through this handler a bound tuple comes back as its printed text, while the index entry point
  // below returns a tuple literal as a real tuple.
  EXPECT_EQ(form(ev("{'type': 'name_reference_index', 'name': 't'}", "{'t': (1, 'a')}")), "({}, \"(1, 'a')\")");
  EXPECT_EQ(form(ev("{'type': 'name_reference_index'}")), "({}, 'None')");
  // The inner tuple holds a reference to i, so the result (1, ('a', 2)) shows that nested elements
  // are evaluated too.
  Value tl = lit(("{'type': 'tuple_literal', 'elements': [" + inum(1) +
                  ", {'type': 'tuple_literal', 'elements': [{'type': 'string_literal', 'value': 'a'}, " + ref("i") + "]}]}")
                     .c_str());
  EXPECT_EQ(form(symbols.eval_index_expr(tl, lit("{'i': 2}"))), "({}, (1, ('a', 2)))");
  EXPECT_EQ(semantic_message([&] { ev("{'type': 'index_expr'}"); }), "Unsupported index expr type: index_expr"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  EXPECT_EQ(semantic_message([&] { ev(idx("c", bin("%", ref("k"), inum(2)))); }),
            "Unsupported operator in index: %"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
}

TEST_F(Evaluator, TupleIndexedReferences) {
  // w lists two values for a set of three arcs, so its third arc has no value. Ext has no members
  // in its declaration and takes them from the data.
  host.ast = lit(
      "{'declarations': ["
      "{'type': 'set_of_tuples', 'name': 'Arcs', 'tuple_type': 'Arc', 'value': [{'elements': [1, 'a']}, {'elements': [2, 'b']}, {'elements': [3, 'c']}]},"
      "{'type': 'set_of_tuples_external', 'name': 'Ext'},"
      "{'type': 'set', 'name': 'Plain', 'value': ['a', 'b']},"
      "{'type': 'dvar_indexed', 'name': 'x', 'dimensions': [{'type': 'named_set_dimension', 'name': 'Arcs'}]},"
      "{'type': 'parameter_external', 'name': 'p', 'dimensions': [{'type': 'named_set_dimension', 'name': 'Arcs'}]},"
      "{'type': 'parameter_inline_indexed', 'name': 'w', 'dimensions': [{'type': 'named_set_dimension', 'name': 'Arcs'}], 'value': [10, 20]},"
      "{'type': 'parameter_inline_indexed', 'name': 'v', 'dimensions': [{'type': 'named_set_dimension', 'name': 'Plain'}], 'value': [7, 8]},"
      "{'type': 'dvar_indexed', 'name': 'e', 'dimensions': [{'type': 'named_set_dimension', 'name': 'Ext'}]}]}");
  host.data = lit("{'p__map': {(1, 'a'): 5, (2, 'b'): 7}, 'p': {(3, 'c'): 1}, 'Ext': [('k',)]}");
  // A column over tuples carries the printed tuple in its name, while the one for the single-field
  // set uses the bare member, as in e[k].
  host.add_column("x[(1, 'a')]");
  host.add_column("e[k]");
  ExpressionEvaluator& ev = symbols.evaluator();
  Value xnode = lit("{'type': 'indexed_name', 'name': 'x'}");
  auto key = [](const char* k) { return std::vector<Value>{lit(k)}; };
  // The node has just a name and no type, because the handler is called directly and not through
  // the dispatcher.
  auto by_name = [&](const char* n, const char* k) {
    return form(ev.handle_tuple_indexed(lit((std::string("{'name': '") + n + "'}").c_str()), key(k)));
  };
  EXPECT_EQ(by_name("x", "(1, 'a')"), "({\"x[(1, 'a')]\": 1.0}, 0.0)");
  // An index may also arrive as an evaluated pair of coefficients and value. The value (1, 'a') is
  // taken out of the pair before the column is looked up.
  EXPECT_EQ(form(ev.handle_tuple_indexed(xnode, {Value::tuple_of({Value::dict(), lit("(1, 'a')")})})),
            "({\"x[(1, 'a')]\": 1.0}, 0.0)");
  EXPECT_EQ(by_name("p", "(2, 'b')"), "({}, 7)");
  // The key (2.0, 'b') finds the entry stored under (2, 'b'), so integers and floats of equal
  // value match within tuples.
  EXPECT_EQ(by_name("p", "(2.0, 'b')"), "({}, 7)");
  // The arc (2, 'b') is the second member of Arcs, so the second inline value, 20, is read.
  EXPECT_EQ(by_name("w", "(2, 'b')"), "({}, 20)");
  // Plain holds strings, and the one-element tuple ('a',) matches the member 'a'. The bare string
  // 'a' is not found by this route, as checked below.
  EXPECT_EQ(by_name("v", "('a',)"), "({}, 7)");
  EXPECT_EQ(by_name("e", "'k'"), "({'e[k]': 1.0}, 0.0)");
  // The __map entry shadows the plain entry; the inline step then answers.
  EXPECT_EQ(semantic_message([&] { by_name("p", "(3, 'c')"); }), "Not found: tuple-indexed variable or parameter 'p[(3, 'c')]'");
  // The arc (3, 'c') is a member of the set, but w has no value at its position, so this ends as
  // not found.
  EXPECT_EQ(semantic_message([&] { by_name("w", "(3, 'c')"); }), "Not found: tuple-indexed variable or parameter 'w[(3, 'c')]'");
  EXPECT_EQ(semantic_message([&] { by_name("v", "'a'"); }), "Not found: tuple-indexed variable or parameter 'v['a']'");
  // Reached from an indexed name whose single index is a tuple.
  EXPECT_EQ(form(symbols.eval_expr(lit(idx("w", ref("t")).c_str()), lit("{'t': (1, 'a')}"))), "({}, 10)");
  // Only a two-element tuple whose first element is a mapping is unwrapped. An empty tuple in
  // first place, or a third element, leaves the value unchanged.
  EXPECT_EQ(py_repr(ExpressionEvaluator::extract_index_value(lit("((), 5)"))), "((), 5)");
  EXPECT_EQ(py_repr(ExpressionEvaluator::extract_index_value(lit("({}, 5, 6)"))), "({}, 5, 6)");
  EXPECT_EQ(py_repr(ExpressionEvaluator::extract_index_value(lit("({}, 5)"))), "5");
}

TEST_F(Evaluator, TupleLiteralsAndFields) {
  host.add_column("x");
  // The order of the fields listed here gives each field its position in a tuple, so 'cost' reads
  // the third element.
  host.tuple_types = lit("{'Arc': [{'name': 'src'}, {'name': 'dst'}, {'name': 'cost'}]}");
  // Elements may be nodes or raw values, and the raw 1, 'b' and [5] are passed through as they
  // are. Booleans inside a tuple stay True and False and do not become 1.0 and 0.0 as they do on
  // their own.
  std::string tl = "{'type': 'tuple_literal', 'elements': [" + inum(1) + ", {'type': 'string_literal', 'value': 'a'}, " +
                   "{'type': 'tuple_literal', 'elements': [" + inum(2) + ", " + inum(3) + "]}, 1, 'b', [5]," +
                   "{'type': 'boolean_literal', 'value': True}, {'type': 'boolean_literal'}]}";
  EXPECT_EQ(form(ev(tl)), "({}, (1, 'a', (2, 3), 1, 'b', [5], True, False))");
  EXPECT_EQ(form(ev("{'type': 'tuple_literal', 'elements': []}")), "({}, ())");
  EXPECT_EQ(semantic_message([&] { ev("{'type': 'tuple_literal', 'elements': [" + name("m") + "]}", "{'m': {'a': 1}}"); }),
            "A tuple of 'm' ({'a': 1}) cannot be read as a value here: its tuple type is not known.");
  // The type on the base node links the iterator to the registry: with Arc known, a.cost on (1, 2,
  // 10.0) gives 10.0.
  std::string fa = "{'type': 'field_access', 'base': {'type': 'name', 'value': 'a', 'sem_type': 'Arc'}, 'field': 'cost'}";
  EXPECT_EQ(form(ev(fa, "{'a': (1, 2, 10.0)}")), "({}, 10.0)");
  EXPECT_EQ(form(ev("{'type': 'field_access', 'base': {'type': 'name', 'value': 'a', 'sem_type': 'Arc'}, 'field': 'src'}",
                    "{'a': (0, 2, 10.0)}")),
            "({}, 0)");  // a field of value 0 is a value, not a miss
  // What neither the tuple type nor a record resolves is the access's text.
  std::string fa_untyped = "{'type': 'field_access', 'base': {'type': 'name', 'value': 'a'}, 'field': 'dst'}";
  EXPECT_EQ(form(ev(fa_untyped, "{'a': (1, 2, 10.0)}")), "({}, \"a['dst']\")");
  std::string fa_missing = "{'type': 'field_access', 'base': {'type': 'name', 'value': 'a', 'sem_type': 'Arc'}, 'field': 'w'}";
  EXPECT_EQ(form(ev(fa_missing, "{'a': (1, 2, 10.0)}")), "({}, \"a['w']\")");
  // A value that is a mapping needs no registered type, because the field is read by its key. A
  // missing key falls back to the text of the access.
  std::string fa_map = "{'type': 'field_access', 'base': {'type': 'name', 'value': 'm'}, 'field': 'k'}";
  EXPECT_EQ(form(ev(fa_map, "{'m': {'k': 'v'}}")), "({}, 'v')");
  EXPECT_EQ(form(ev(fa_map, "{'m': {'j': 'v'}}")), "({}, \"m['k']\")");
  // The base is not a name here, so the fallback text contains the whole printed node.
  std::string fa_node = "{'type': 'field_access', 'base': {'type': 'tuple_literal', 'elements': [" + inum(1) + "]}, 'field': 'k'}";
  EXPECT_EQ(form(ev(fa_node)), "({}, \"{'type': 'tuple_literal', 'elements': [{'type': 'number', 'value': 1}]}['k']\")");
}

TEST_F(Evaluator, ConditionalsAndSumFilters) {
  host.add_column("x");
  std::string lt = "{'type': 'binop', 'op': '<', 'left': " + inum(1) + ", 'right': " + inum(2) + "}";
  auto cond = [](const std::string& c, const std::string& t, const std::string& e) {
    return "{'type': 'conditional', 'condition': " + c + ", 'then': " + t + ", 'else': " + e + "}";
  };
  // The branch that is not taken refers to an undeclared name and raises nothing, so just the
  // chosen branch is evaluated.
  EXPECT_EQ(form(ev(cond(inum(1), name("x"), name("undeclared")))), "({'x': 1.0}, 0.0)");
  EXPECT_EQ(form(ev(cond(inum(0), name("undeclared"), inum(5)))), "({}, 5)");
  // Conditions follow Python's idea of truth: non-empty text selects the first branch and an empty
  // tuple the second.
  EXPECT_EQ(form(ev(cond(name("s"), inum(1), inum(2)), "{'s': 'text'}")), "({}, 1)");
  EXPECT_EQ(form(ev(cond(name("t"), inum(1), inum(2)), "{'t': ()}")), "({}, 2)");
  // A condition over a decision variable is never decided with the variable
  // read as 0; outside a constraint it is refused.
  EXPECT_EQ(semantic_message([&] { ev(cond(name("x"), inum(1), inum(2))); }).rfind("Unsupported conditional type: non-ground condition", 0), 0u);
  (void)lt;

  ExpressionEvaluator& e = symbols.evaluator();
  // A sum without a filter, or with a filter of None, keeps the term.
  EXPECT_TRUE(e.sum_index_constraint_satisfied(lit("{'type': 'sum'}"), Value::dict()));
  EXPECT_TRUE(e.sum_index_constraint_satisfied(lit("{'type': 'sum', 'index_constraint': None}"), Value::dict()));
  Value sum = lit(("{'type': 'sum', 'index_constraint': " + name("i") + "}").c_str());
  EXPECT_FALSE(e.sum_index_constraint_satisfied(sum, lit("{'i': 0}")));
  EXPECT_TRUE(e.sum_index_constraint_satisfied(sum, lit("{'i': 2}")));
  // The debug line is compared in full, so the wording and the logged environment are part of what
  // is tested. A filter value of 2 is logged as the truth value 1.0.
  EXPECT_TRUE(host.log.has(kDebug, "[SCIPY_SUM] index_constraint={'type': 'name', 'value': 'i'}, env2={'i': 2}, cond_val=1.0"));
  // A filter that cannot be evaluated, or that depends on a decision
  // variable, is an error rather than a silently kept term.
  Value bad = lit(("{'type': 'sum', 'index_constraint': " + name("nowhere") + "}").c_str());
  EXPECT_THROW(e.sum_index_constraint_satisfied(bad, Value::dict()), SemanticError);
  Value over_var = lit(("{'type': 'sum', 'index_constraint': " + name("x") + "}").c_str());
  EXPECT_THROW(e.sum_index_constraint_satisfied(over_var, Value::dict()), SemanticError);
}

TEST_F(Evaluator, TupleTypeOfAnIterator) {
  // Builds a sum with one iterator over a named set. The body is given as text, so sums can be
  // nested to test the search through inner scopes.
  auto sum_over = [](const char* it, const char* set, const std::string& body) {
    return std::string("{'type': 'sum', 'iterators': [{'iterator': '") + it + "', 'range': {'type': 'named_range', 'name': '" +
           set + "'}}], 'expression': " + body + "}";
  };
  // The iterator b occurs twice: in the objective over Bare, which declares no tuple type, and in
  // a constraint over Routes, which does. Iterator u runs over a set whose type is known from the
  // data alone.
  host.ast = lit(("{'declarations': [{'type': 'set_of_tuples', 'name': 'Routes', 'tuple_type': 'Route'},"
                  "{'type': 'set_of_tuples', 'name': 'Bare'}, {'type': 'set_of_tuples_external', 'name': 'Ext'}],"
                  "'objective': {'type': 'minimize', 'expression': " +
                  sum_over("b", "Bare", sum_over("t", "Routes", name("t"))) + "},"
                  "'constraints': [{'type': 'constraint', 'expression': " + sum_over("u", "Ext", sum_over("b", "Routes", inum(1))) +
                  "}]}")
                     .c_str());
  // For an external set the tuple type is read from its data entry, which is why u resolves to
  // ExtT.
  host.data = lit("{'Ext': {'tuple_type': 'ExtT', 'elements': []}}");
  ExpressionEvaluator& e = symbols.evaluator();
  EXPECT_EQ(e.find_tuple_type_for_iterator(Value::str("t")), "Route");
  EXPECT_EQ(e.find_tuple_type_for_iterator(Value::str("u")), "ExtT");
  // The bare set ends the search of its sum, the rest of the model is searched.
  EXPECT_EQ(e.find_tuple_type_for_iterator(Value::str("b")), "Route");
  // An iterator that no sum declares gives an empty result, while a name that is not a string is a
  // TypeError.
  EXPECT_EQ(e.find_tuple_type_for_iterator(Value::str("none")), std::nullopt);
  EXPECT_THROW(e.find_tuple_type_for_iterator(Value::integer(1)), TypeError);
}

}  // namespace
