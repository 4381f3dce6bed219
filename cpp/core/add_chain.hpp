// A chain a + b - c + ... written flat in a model is a left-deep tree of
// "binop" nodes with the operator "+" or "-": one node per operator, each
// the left operand of the next. Such a chain is long, not nested: the parser
// counts it as one level of nesting, so every walker of the tree goes down
// its left spine with a loop (these helpers) and recurses into the operands
// only, which keeps the recursion as deep as the model's real nesting.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace zarvo {

// Whether `node` is one link of such a chain: a "binop" whose operator is
// "+" or "-" and that has both operands.
inline bool is_add_link(const Value& node) {
  if (!node.is_dict()) return false;
  const Value* type = node.get("type");
  if (!type || !type->is_str() || type->as_str() != "binop") return false;
  const Value* op = node.get("op");
  if (!op || !op->is_str() || (op->as_str() != "+" && op->as_str() != "-")) return false;
  return node.get("left") != nullptr && node.get("right") != nullptr;
}

// The operands of the chain whose top link is `top`, in the order written:
// `first` is the innermost left operand (not itself a link); `rest` holds
// the right operand of every link from the innermost to the top with
// whether its operator is "-". When `top` is no link, `first` is `top` and
// `rest` is empty. The pointers point into the tree, which must outlive the
// chain.
struct AddChain {
  const Value* first = nullptr;
  std::vector<std::pair<const Value*, bool>> rest;
  // The links from the top down (the nodes whose right operands `rest`
  // holds, in the reverse order).
  std::vector<const Value*> links;
};

inline AddChain add_chain(const Value& top) {
  AddChain chain;
  const Value* node = &top;
  while (is_add_link(*node)) {
    chain.links.push_back(node);
    node = node->get("left");
  }
  chain.first = node;
  chain.rest.reserve(chain.links.size());
  for (auto it = chain.links.rbegin(); it != chain.links.rend(); ++it) {
    const Value& op = *(*it)->get("op");
    chain.rest.emplace_back((*it)->get("right"), op.as_str() == "-");
  }
  return chain;
}

// The value of the chain whose top link is `top`, folded in the order
// written: `operand(first)`, then `acc = combine(acc, minus, operand(right))`
// for every further operand.
template <class Operand, class Combine>
auto fold_add_chain(const Value& top, Operand&& operand, Combine&& combine) {
  const AddChain chain = add_chain(top);
  auto acc = operand(*chain.first);
  for (const auto& [right, minus] : chain.rest) acc = combine(std::move(acc), minus, operand(*right));
  return acc;
}

// Whether `pred` holds for any operand of the chain whose top link is `top`,
// tried in the order written.
template <class Pred>
bool any_add_operand(const Value& top, Pred&& pred) {
  const AddChain chain = add_chain(top);
  if (pred(*chain.first)) return true;
  for (const auto& [right, minus] : chain.rest)
    if (pred(*right)) return true;
  return false;
}

// A copy of the chain whose top link is `top`, each link rebuilt with the
// same keys in the same order: `map(key, child)` gives the new value of
// every child but the links' "left" (the next link down), and of the first
// operand (with the key "left"). The links are rebuilt from the innermost
// up, with a loop.
template <class Map>
Value map_add_chain(const Value& top, Map&& map) {
  const AddChain chain = add_chain(top);
  static const Value left_key = Value::str("left");
  Value acc = map(left_key, *chain.first);
  for (auto it = chain.links.rbegin(); it != chain.links.rend(); ++it) {
    Value out = Value::dict();
    for (const auto& [k, child] : (*it)->as_dict().items()) {
      if (k.is_str() && k.as_str() == "left") out.as_dict().set(k, acc);
      else out.as_dict().set(k, map(k, child));
    }
    acc = std::move(out);
  }
  return acc;
}

}  // namespace zarvo
