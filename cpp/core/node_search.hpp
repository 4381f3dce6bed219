// A search through a parsed tree of dicts and lists.
#pragma once

#include <vector>

#include "core/value.hpp"

namespace zarvo {

// Whether `pred` holds for a dict node anywhere in `node`: lists are walked
// item by item, a dict is tested and then its dict and list children. The
// walk keeps its own stack, so a deep tree (a long chain a + b + ...)
// costs no recursion.
template <class Pred>
bool any_dict_node(const Value& node, const Pred& pred) {
  std::vector<const Value*> stack{&node};
  while (!stack.empty()) {
    const Value& cur = *stack.back();
    stack.pop_back();
    if (cur.is_list()) {
      for (auto it = cur.items().rbegin(); it != cur.items().rend(); ++it)
        if (it->is_dict() || it->is_list()) stack.push_back(&*it);
      continue;
    }
    if (!cur.is_dict()) continue;
    if (pred(cur)) return true;
    const auto& items = cur.as_dict().items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->second.is_dict() || it->second.is_list()) stack.push_back(&it->second);
  }
  return false;
}

}  // namespace zarvo
