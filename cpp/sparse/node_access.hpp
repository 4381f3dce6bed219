// Small non-throwing reads of syntax-tree nodes and texts, shared by the
// sparse back end: a node is a mapping whose "type" entry names its kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace zarvo::sparse {

// The node's "type" when it is a mapping with a text type, else "".
inline std::string_view node_type(const Value& n) {
  const Value* t = n.is_dict() ? n.get("type") : nullptr;
  return t && t->is_str() ? std::string_view(t->as_str()) : std::string_view();
}

// A mapping whose "type" is the text `t`.
inline bool type_is(const Value& n, std::string_view t) { return n.is_dict() && node_type(n) == t; }

// node.get(key) for a mapping, None otherwise.
inline Value field(const Value& n, Key key) { return n.is_dict() ? n.get_or(key, Value()) : Value(); }

// field() read in place, without a copy: a reference into the node (or to a
// shared None), for code that only reads a tree that stays alive meanwhile.
inline const Value& field_at(const Value& n, Key key) {
  static const Value none;
  const Value* v = n.is_dict() ? n.get(key) : nullptr;
  return v ? *v : none;
}

// Whether a text equal to one of `names` stands anywhere in the subtree
// (walked with a stack: a deep tree costs no recursion).
inline bool mentions(const Value& root, const std::vector<Value>& names) {
  if (names.empty()) return false;
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* cur = stack.back();
    stack.pop_back();
    if (cur->is_str()) {
      for (const Value& n : names)
        if (n.is_str() && n.as_str() == cur->as_str()) return true;
    } else if (cur->is_dict()) {
      for (const auto& [k, v] : cur->as_dict().items()) stack.push_back(&v);
    } else if (cur->is_sequence()) {
      for (const Value& v : cur->items()) stack.push_back(&v);
    }
  }
  return false;
}

// Strips "parenthesized_expression" wrappers.
inline Value unwrap_paren(Value n) {
  while (type_is(n, "parenthesized_expression")) n = field(n, "expression");
  return n;
}

// A variable reference: a "name" or an "indexed_name" node.
inline bool is_var(const Value& n) { return type_is(n, "name") || type_is(n, "indexed_name"); }

// The node's "op" as text, "" when none.
inline std::string op_of(const Value& n) {
  const Value* op = n.get("op");
  return op && op->is_str() ? op->as_str() : std::string();
}

// A text equal to `text`.
inline bool text_is(const Value& v, std::string_view text) { return v.is_str() && v.as_str() == text; }

// An environment as a mapping: the mapping itself, a new empty one for None
// or anything else.
inline Value env_dict(const Value& env) { return env.is_dict() ? env : Value::dict(); }

inline Value str_value(std::string_view s) { return Value::str(std::string(s)); }

// TypeError "<what> must be dict, not <type>" unless `v` is a mapping.
inline void require_dict(const Value& v, const char* what) {
  if (!v.is_dict()) throw TypeError(std::string(what) + " must be dict, not " + v.type_name());
}

}  // namespace zarvo::sparse
