#include "core/tuple_sets.hpp"

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace zarvo {

namespace {

// Deep or self-containing members end in a clear error, not a stack overflow.
constexpr int kMaxDepth = 1000;

// The items that iterating `v` yields in Python: the items of a list or
// tuple, the keys of a mapping, the characters of a text. Anything else is
// not iterable.
std::vector<Value> iterate(const Value& v) {
  if (v.is_sequence()) return v.items();
  std::vector<Value> out;
  if (v.is_dict()) {
    out.reserve(v.as_dict().size());
    for (const auto& item : v.as_dict().items()) out.push_back(item.first);
    return out;
  }
  if (v.is_str()) {
    const std::string& s = v.as_str();
    for (std::size_t k = 0; k < s.size();) {
      std::size_t len = 1;
      auto lead = static_cast<unsigned char>(s[k]);
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      out.push_back(Value::str(s.substr(k, len)));
      k += len;
    }
    return out;
  }
  throw TypeError(std::string("'") + v.type_name() + "' object is not iterable");
}

Value convert(const Value& val, int depth) {
  if (depth > kMaxDepth) throw RecursionError("maximum recursion depth exceeded while converting a tuple");
  const Value* components = nullptr;
  if (val.is_dict()) components = val.as_dict().find(std::string_view("elements"));
  else if (val.is_sequence()) components = &val;
  if (components == nullptr) return val;
  std::vector<Value> out;
  for (const Value& e : iterate(*components)) out.push_back(convert(e, depth + 1));
  return Value::tuple(std::move(out));
}

Value convert_members(const Value& members) {
  std::vector<Value> out;
  for (const Value& e : iterate(members)) {
    poll_interrupt();
    out.push_back(convert(e, 1));
  }
  return Value::list(std::move(out));
}

[[noreturn]] void no_get(const Value& v) {
  throw AttributeError(std::string("'") + v.type_name() + "' object has no attribute 'get'");
}

// The first of "elements" and "value" that the mapping has.
const Value* member_list(const DictData& d) {
  if (const Value* e = d.find(std::string_view("elements"))) return e;
  return d.find(std::string_view("value"));
}

bool is_set_kind(const Value* type) {
  if (type == nullptr || !type->is_str()) return false;
  const std::string& t = type->as_str();
  return t == "set" || t == "set_of_tuples" || t == "set_of_tuples_external";
}

}  // namespace

Value TupleSetHelper::to_tuple_recursive(const Value& val) { return convert(val, 0); }

Value TupleSetHelper::get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict) {
  if (!data_dict.is_dict())
    throw TypeError(std::string("data_dict must be a mapping, not '") + data_dict.type_name() + "'");
  if (const Value* tuple_set = data_dict.as_dict().find(set_name)) {
    if (tuple_set->is_dict()) {
      if (const Value* members = member_list(tuple_set->as_dict())) return convert_members(*members);
      // A mapping without a member list (a keyed parameter, say) is not a
      // set: the declarations decide.
    } else if (tuple_set->is_sequence()) {
      return convert_members(*tuple_set);
    } else {
      return *tuple_set;
    }
  }

  if (!ast.is_dict()) no_get(ast);
  const Value* declarations = ast.as_dict().find(std::string_view("declarations"));
  if (declarations != nullptr) {
    for (const Value& decl : iterate(*declarations)) {
      if (!decl.is_dict()) no_get(decl);
      const DictData& d = decl.as_dict();
      const Value* name = d.find(std::string_view("name"));
      if (!(name ? *name == set_name : set_name.is_none())) continue;
      if (!is_set_kind(d.find(std::string_view("type")))) continue;
      if (const Value* members = member_list(d)) return convert_members(*members);
    }
  }
  return Value::list();
}

}  // namespace zarvo
