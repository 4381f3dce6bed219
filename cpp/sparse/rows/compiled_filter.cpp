#include "sparse/rows/compiled_filter.hpp"

#include <cmath>
#include <cstdint>

#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

constexpr int kMaxFilterDepth = 64;

}  // namespace

std::unique_ptr<CompiledFilter> CompiledFilter::compile(SciPyCSCCodeGenerator& gen, const Value& filter,
                                                        const std::vector<Value>& slot_names) {
  if (!filter.is_dict()) return nullptr;
  std::unique_ptr<CompiledFilter> out(new CompiledFilter());
  out->root_ = out->build_truth(gen, filter, slot_names, 0);
  if (out->root_ < 0) return nullptr;
  return out;
}

// A truth: a comparison of two numbers, or &&, || and ! of truths.
int CompiledFilter::build_truth(SciPyCSCCodeGenerator& gen, const Value& node, const std::vector<Value>& names,
                                int depth) {
  if (depth > kMaxFilterDepth) return -1;
  const Value e = unwrap_paren(node);
  const std::string_view t = node_type(e);
  Node n;
  if (t == "and" || t == "or") {
    n.kind = t == "and" ? Node::And : Node::Or;
    for (const Value& side : {field(e, "left"), field(e, "right")}) {
      const int kid = build_truth(gen, side, names, depth + 1);
      if (kid < 0) return -1;
      n.kids.push_back(kid);
    }
    return add(std::move(n));
  }
  if (t == "not") {
    n.kind = Node::Not;
    const int kid = build_truth(gen, field(e, "value"), names, depth + 1);
    if (kid < 0) return -1;
    n.kids.push_back(kid);
    return add(std::move(n));
  }
  if (t != "binop" || !rec::is_comparison_op(e.get_or("op", Value()))) return -1;
  const Value l = field(e, "left"), r = field(e, "right");
  // Truth values compared with each other follow rules of their own.
  if (ExpressionEvaluator::is_bool_expr(l) || ExpressionEvaluator::is_bool_expr(r)) return -1;
  n.kind = Node::Compare;
  n.op = op_of(e);
  for (const Value& side : {l, r}) {
    const int kid = build_number(gen, side, names, depth + 1);
    if (kid < 0) return -1;
    n.kids.push_back(kid);
  }
  return add(std::move(n));
}

// A number: mod(a, b) (a % b) of numbers, or an expression the compiled loop
// bodies evaluate in place (no subtree left to the general evaluator).
int CompiledFilter::build_number(SciPyCSCCodeGenerator& gen, const Value& node, const std::vector<Value>& names,
                                 int depth) {
  if (depth > kMaxFilterDepth) return -1;
  const Value e = unwrap_paren(node);
  Node n;
  // mod() only where the evaluator reads data functions.
  if (type_is(e, "funcall") && text_is(field(e, "name"), "mod") && gen.evaluates_data_functions()) {
    const Value args = field(e, "args");
    if (!args.is_list() || args.items().size() != 2) return -1;
    n.kind = Node::Mod;
    for (const Value& arg : args.items()) {
      const int kid = build_number(gen, arg, names, depth + 1);
      if (kid < 0) return -1;
      n.kids.push_back(kid);
    }
    return add(std::move(n));
  }
  n.kind = Node::Expr;
  n.expr = CompiledExpr::compile(gen, e, names, false);
  if (!n.expr || !n.expr->parallel_safe() || n.expr->slot_count() > names.size()) return -1;
  return add(std::move(n));
}

int CompiledFilter::test(LoopFrame& f) const { return truth_at(root_, f); }

// Every operand is decided before the truth is given: the general evaluator
// reads both operands of && and ||, so an operand it would fail on leaves
// the whole filter to it.
int CompiledFilter::truth_at(int k, LoopFrame& f) const {
  const Node& n = nodes_[static_cast<std::size_t>(k)];
  switch (n.kind) {
    case Node::And:
    case Node::Or: {
      const int a = truth_at(n.kids[0], f);
      if (a < 0) return -1;
      const int b = truth_at(n.kids[1], f);
      if (b < 0) return -1;
      return n.kind == Node::And ? (a && b) : (a || b);
    }
    case Node::Not: {
      const int a = truth_at(n.kids[0], f);
      return a < 0 ? -1 : !a;
    }
    case Node::Compare: {
      Number a, b;
      if (!number_at(n.kids[0], f, a) || !number_at(n.kids[1], f, b)) return -1;
      // Both values are exact: the double comparison is the exact one the
      // evaluator makes across whole numbers and floats.
      if (std::isnan(a.value) || std::isnan(b.value)) return -1;
      const std::string& op = n.op;
      if (op == "<") return a.value < b.value;
      if (op == "<=") return a.value <= b.value;
      if (op == ">") return a.value > b.value;
      if (op == ">=") return a.value >= b.value;
      if (op == "==") return a.value == b.value;
      return a.value != b.value;
    }
    default:
      return -1;
  }
}

bool CompiledFilter::number_at(int k, LoopFrame& f, Number& out) const {
  const Node& n = nodes_[static_cast<std::size_t>(k)];
  if (n.kind == Node::Expr) {
    if (!n.expr->eval(f, scratch_) || !scratch_.terms.empty() || !scratch_.whole_fits()) return false;
    out.value = scratch_.value;
    out.whole = scratch_.whole;
    return true;
  }
  if (n.kind != Node::Mod) return false;
  // Whole numbers only, the divisor not zero: C++'s remainder, as the
  // evaluator's mod() gives it.
  Number a, b;
  if (!number_at(n.kids[0], f, a) || !number_at(n.kids[1], f, b) || !a.whole || !b.whole || b.value == 0.0)
    return false;
  const auto x = static_cast<std::int64_t>(a.value), y = static_cast<std::int64_t>(b.value);
  out.value = static_cast<double>(x % y);
  out.whole = true;
  return true;
}

}  // namespace zarvo::sparse
