// A search through a parsed tree of dicts and lists.
#pragma once

#include "core/value.hpp"

namespace zarvo {

// Whether `pred` holds for a dict node anywhere in `node`: lists are walked
// item by item, a dict is tested and then its dict and list children.
template <class Pred>
bool any_dict_node(const Value& node, const Pred& pred) {
  if (node.is_list()) {
    for (const Value& item : node.items())
      if (any_dict_node(item, pred)) return true;
    return false;
  }
  if (!node.is_dict()) return false;
  if (pred(node)) return true;
  for (const auto& [key, child] : node.as_dict().items()) {
    (void)key;
    if ((child.is_dict() || child.is_list()) && any_dict_node(child, pred)) return true;
  }
  return false;
}

}  // namespace zarvo
