#include "opl/computed_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/node_search.hpp"
#include "core/pyformat.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"

namespace zarvo::opl {

namespace {

const Value* field(const Value& v, Key key) { return v.is_dict() ? v.get(key) : nullptr; }

std::string text_of(const Value* v) { return v && v->is_str() ? v->as_str() : std::string(); }

std::string type_of(const Value& v) { return text_of(field(v, "type")); }

bool is_computed(const Value& decl) { return is_computed_kind(type_of(decl)); }

// Whether a range end aggregates data (sum, card, min or max over a
// domain): worked out once the data is read.
bool aggregates(const Value& v) {
  return any_dict_node(v, [](const Value& n) {
    const std::string t = type_of(n);
    return t == "sum" || t == "min_agg" || t == "max_agg";
  });
}

}  // namespace

bool is_aggregate_range(const Value& decl) {
  if (type_of(decl) != "range_declaration_inline") return false;
  const Value* start = field(decl, "start");
  const Value* end = field(decl, "end");
  return (start && aggregates(*start)) || (end && aggregates(*end));
}

bool has_aggregate_ends(const Value& decl) {
  if (is_aggregate_range(decl)) return true;
  const Value* dims = field(decl, "dimensions");
  if (!dims || !dims->is_list()) return false;
  for (const Value& dim : dims->items())
    if (type_of(dim) == "range_index" && aggregates(dim)) return true;
  return false;
}

namespace {

Value node(std::string_view type) {
  Value d = Value::dict();
  d.as_dict().set("type", Value::str(std::string(type)));
  return d;
}

// Members in first-seen order, compared as the data compares them (1 and
// 1.0 are one member).
class Members {
 public:
  void add(const Value& v) {
    if (seen_.as_dict().contains(v)) return;
    seen_.as_dict().set(v, Value());
    items_.push_back(v);
  }
  bool contains(const Value& v) const { return seen_.as_dict().contains(v); }
  const std::vector<Value>& items() const { return items_; }

 private:
  Value seen_ = Value::dict();
  std::vector<Value> items_;
};

// The domain a declared dimension runs over, as an iterator range.
Value dimension_range(const Value& dim) {
  const std::string t = type_of(dim);
  if (t == "named_range_dimension") {
    Value r = node("named_range");
    r.as_dict().set("name", *field(dim, "name"));
    return r;
  }
  if (t == "named_set_dimension") {
    Value r = node("named_set");
    r.as_dict().set("name", *field(dim, "name"));
    return r;
  }
  Value r = node("range_specifier");
  r.as_dict().set("start", *field(dim, "start"));
  r.as_dict().set("end", *field(dim, "end"));
  return r;
}

class Resolver {
 public:
  Resolver(const Value& ast, const Value& data) : ast_(ast) {
    data_ = Value::dict();
    if (data.is_dict())
      for (const auto& [k, v] : data.as_dict().items()) data_.as_dict().set(k, v);
  }

  ResolvedModel run() {
    for (const Value& written : field(ast_, "declarations")->items()) {
      work_out_dimension_ends(written);
      const Value decl = worked_ends(written);
      if (is_aggregate_range(decl)) {
        line_ = decl.get_or("lineno", Value());
        name_ = text_of(field(decl, "name"));
        resolve_range(decl);
        gen_.reset();
        continue;
      }
      if (!is_computed(decl)) {
        decls_.items().push_back(decl);
        continue;
      }
      line_ = decl.get_or("lineno", Value());
      name_ = text_of(field(decl, "name"));
      if (data_.as_dict().contains(Value::str(name_)))
        fail("'" + name_ + "' is computed in the model, so the data must not give it a value.");
      try {
        const std::string t = type_of(decl);
        if (t == "computed_set") resolve_set(decl);
        else if (t == "computed_set_array") resolve_set_array(decl);
        else if (t == "computed_parameter") resolve_parameter(decl);
        else resolve_array(decl);
      } catch (const SemanticError& e) {
        if (e.lineno().truthy()) throw;
        throw SemanticError(e.message(), line_);
      }
      gen_.reset();  // the next one sees this declaration too
    }
    Value ast = Value::dict();
    for (const auto& [k, v] : ast_.as_dict().items())
      ast.as_dict().set(k, k == Value::str("declarations") ? v : worked_ends(v));
    ast.as_dict().set("declarations", decls_);
    return {ast, data_};
  }

 private:
  // The ends of ranges worked out from the data, by the identity of the
  // written end node: the model's copies of a range's ends (its dimensions,
  // domains and aliases) share that node.
  std::unordered_map<const void*, Value> worked_;

  // `v` with every worked-out range end in place of its written node;
  // the parts without one are shared, not copied.
  Value worked_ends(const Value& v) const {
    if (worked_.empty() || !(v.is_dict() || v.is_list())) return v;
    auto found = worked_.find(v.identity());
    if (found != worked_.end()) return found->second;
    if (v.is_list()) {
      Value out = Value::list();
      bool changed = false;
      for (const Value& item : v.items()) {
        out.items().push_back(worked_ends(item));
        changed = changed || !out.items().back().same_object(item);
      }
      return changed ? out : v;
    }
    Value out = Value::dict();
    bool changed = false;
    for (const auto& [k, child] : v.as_dict().items()) {
      Value w = worked_ends(child);
      changed = changed || !w.same_object(child);
      out.as_dict().set(k, w);
    }
    return changed ? out : v;
  }

  // An end that aggregates data worked out to a whole number with the data
  // and the sets and arrays computed so far; `what` names it in errors.
  Value worked_end(const Value& written, const std::string& what) {
    Value v;
    try {
      v = value_of(written, Value::dict());
    } catch (const SemanticError& e) {
      if (e.lineno().truthy()) throw;
      throw SemanticError(e.message(), line_);
    }
    if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
        std::fabs(v.as_float()) < 9.2e18)
      v = Value::integer(static_cast<std::int64_t>(v.as_float()));
    if (!v.is_int()) fail(what + " is " + py_repr(v) + ", not a whole number.");
    Value number = node("number");
    number.as_dict().set("value", v);
    worked_[written.identity()] = number;
    return number;
  }

  // range R = a..b with an aggregate at an end: each end worked out.
  void resolve_range(const Value& decl) {
    Value out = Value::dict();
    for (const auto& [k, v] : decl.as_dict().items()) out.as_dict().set(k, v);
    for (const Key end : {Key("start"), Key("end")}) {
      const Value& written = *field(decl, end);
      if (aggregates(written))
        out.as_dict().set(end, worked_end(written, "The " + std::string(end.text()) + " of range '" + name_ + "'"));
    }
    decls_.items().push_back(out);
  }

  // The dimensions a..b of a declared array whose ends aggregate data
  // (`float w[1..max(i in R) c[i]]`): their ends worked out as a named
  // range's are. An end that names another dimension's index is left to
  // the back ends.
  void work_out_dimension_ends(const Value& decl) {
    const Value* dims = field(decl, "dimensions");
    if (!dims || !dims->is_list() || is_computed(decl)) return;
    std::unordered_set<std::string> indexes;
    if (const Value* its = field(decl, "iterators"); its && its->is_list())
      for (const Value& it : its->items()) indexes.insert(text_of(field(it, "iterator")));
    for (const Value& dim : dims->items()) {
      if (type_of(dim) != "range_index") continue;
      for (const Key end : {Key("start"), Key("end")}) {
        const Value* written = field(dim, end);
        if (!written || !aggregates(*written) || names_any(*written, indexes)) continue;
        line_ = decl.get_or("lineno", Value());
        worked_end(*written, "The " + std::string(end.text()) + " of a dimension of '" + text_of(field(decl, "name")) + "'");
        gen_.reset();
      }
    }
  }

  static bool names_any(const Value& v, const std::unordered_set<std::string>& names) {
    if (names.empty()) return false;
    if (v.is_list()) {
      for (const Value& item : v.items())
        if (names_any(item, names)) return true;
      return false;
    }
    if (!v.is_dict()) return false;
    if (type_of(v) == "name" && names.count(text_of(field(v, "value")))) return true;
    for (const auto& [k, child] : v.as_dict().items())
      if ((child.is_dict() || child.is_list()) && names_any(child, names)) return true;
    return false;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw SemanticError(message, line_); }

  // A one-dimensional parameter over a computed set of tuples, given by
  // position in the data, keyed by the set's members, as the data reader
  // keys one over a set of tuples from the data (the back ends look such
  // parameters up by the member tuple).
  void key_by_computed_tuple_sets() {
    for (const Value& decl : field(ast_, "declarations")->items()) {
      const std::string t = type_of(decl);
      if (t != "parameter_external_indexed" && t != "parameter_external_explicit_indexed") continue;
      const Value* dims = field(decl, "dimensions");
      if (!dims || !dims->is_list() || dims->items().size() != 1) continue;
      const Value& dim = dims->items()[0];
      const std::string set = text_of(field(dim, "name"));
      if (type_of(dim) != "named_set_dimension" || !computed_tuple_sets_.count(set)) continue;
      const std::string name = text_of(field(decl, "name"));
      const Value* values = data_.as_dict().find(std::string_view(name));
      const Value* members = data_.as_dict().find(std::string_view(set));
      if (!values || !values->is_list() || !members) continue;
      if (values->items().size() != members->items().size())
        throw SemanticError("Parameter '" + name + "' has " + std::to_string(values->items().size()) +
                                " items but set of tuples '" + set + "' has " +
                                std::to_string(members->items().size()) + " members.",
                            decl.get_or("lineno", Value()));
      Value keyed = Value::dict();
      for (std::size_t k = 0; k < values->items().size(); ++k) keyed.as_dict().set(members->items()[k], values->items()[k]);
      data_.as_dict().set(Value::str(name), keyed);
    }
  }

  // A sparse generator over the declarations so far and the data, its
  // data ingested: the evaluator of the conditions and elements.
  sparse::SciPyCSCCodeGenerator& generator() {
    if (!gen_) {
      Value ast = Value::dict();
      ast.as_dict().set("declarations", decls_);
      Value objective = node("minimize");
      Value zero = node("number");
      zero.as_dict().set("value", Value::integer(0));
      objective.as_dict().set("expression", zero);
      ast.as_dict().set("objective", objective);
      ast.as_dict().set("constraints", Value::list());
      gen_ = std::make_unique<sparse::SciPyCSCCodeGenerator>(ast, data_);
      gen_->data_functions = true;  // data may be computed with the functions of data
      gen_->generate_data_declarations(gen_->data_dict);
    }
    return *gen_;
  }

  Value value_of(const Value& expr, const Value& env) {
    sparse::LinearForm f = generator().eval_expr(expr, env);
    if (!f.coeffs.empty())
      fail((name_.find('#') != std::string::npos ? std::string("A set written after 'in'") : "'" + name_ + "'") +
           " is computed from decision variables; it must use data only.");
    return f.value;
  }

  // Calls `visit` with each binding of `iterators` (over `env`) that the
  // filter keeps.
  template <class Visit>
  void each_binding(const Value& iterators, const Value* filter, const Value& env, Visit&& visit) {
    Value loop = node("sum");
    loop.as_dict().set("iterators", iterators);
    if (filter && !filter->is_none()) loop.as_dict().set("index_constraint", *filter);
    generator().symbols().evaluator().each_binding(loop, env, visit);
  }

  void members(const Value& set, const Value& env, Members& out) {
    const std::string t = type_of(set);
    if (t == "set_operation") {
      Members a, b;
      members(*field(set, "left"), env, a);
      members(*field(set, "right"), env, b);
      const std::string op = text_of(field(set, "op"));
      if (op == "union") {
        for (const Value& m : a.items()) out.add(m);
        for (const Value& m : b.items()) out.add(m);
      } else if (op == "inter") {
        for (const Value& m : a.items())
          if (b.contains(m)) out.add(m);
      } else if (op == "diff") {
        for (const Value& m : a.items())
          if (!b.contains(m)) out.add(m);
      } else {  // symdiff
        for (const Value& m : a.items())
          if (!b.contains(m)) out.add(m);
        for (const Value& m : b.items())
          if (!a.contains(m)) out.add(m);
      }
      return;
    }
    if (t == "set_literal") {
      for (const Value& e : field(set, "elements")->items()) out.add(value_of(e, env));
      return;
    }
    if (t == "set_comprehension") {
      const Value& element = *field(set, "expression");
      each_binding(*field(set, "iterators"), field(set, "index_constraint"), env,
                   [&](const Value& inner) { out.add(value_of(element, inner)); });
      return;
    }
    // A range, a named set or a member of an array of sets.
    Value spec = Value::dict();
    spec.as_dict().set("iterator", Value::str("member#"));
    spec.as_dict().set("range", set);
    Value iterators = Value::list();
    iterators.items().push_back(spec);
    each_binding(iterators, nullptr, env, [&](const Value& inner) { out.add(*inner.get("member#")); });
  }

  // The fields of the tuple type `ttype` (None when it is not declared).
  const Value* tuple_fields(const std::string& ttype) const {
    for (const Value& decl : field(ast_, "declarations")->items())
      if (type_of(decl) == "tuple_type" && text_of(field(decl, "name")) == ttype) return field(decl, "fields");
    return nullptr;
  }

  // A member tuple with its plain fields checked against the tuple type
  // (a whole float in an int field is an int, as the data gets it);
  // `why` tells what is wrong, empty when nothing is.
  Value typed_tuple(const Value& m, const std::string& ttype, std::string& why) const {
    const Value* fields = tuple_fields(ttype);
    if (!fields || !fields->is_list()) return m;
    if (m.items().size() != fields->items().size()) {
      why = ", which has " + std::to_string(m.items().size()) + " fields, not " +
            std::to_string(fields->items().size());
      return m;
    }
    std::vector<Value> items;
    for (std::size_t k = 0; k < m.items().size() && why.empty(); ++k) {
      const Value& f = fields->items()[k];
      const Value& v = m.items()[k];
      const std::string ftype = text_of(field(f, "type"));
      const std::string where = ", whose field '" + text_of(field(f, "name")) + "' ";
      if (field(f, "size")) {
        items.push_back(v);
      } else if (ftype == "int") {
        if (v.is_int()) items.push_back(v);
        else if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
                 std::fabs(v.as_float()) < 9.2e18)
          items.push_back(Value::integer(static_cast<std::int64_t>(v.as_float())));
        else why = where + "is not a whole number";
      } else if (ftype == "float") {
        // Left as it is: a set of tuples from the data keeps 5 in a float
        // field as 5, and lookups by member compare them as written.
        if (v.is_int() || v.is_float()) items.push_back(v);
        else why = where + "is not a number";
      } else if (ftype == "string") {
        if (!v.is_str()) why = where + "is not a text";
        items.push_back(v);
      } else if (v.is_tuple() && tuple_fields(ftype)) {
        items.push_back(typed_tuple(v, ftype, why));
      } else {
        items.push_back(v);
      }
    }
    return why.empty() ? Value::tuple(std::move(items)) : m;
  }

  // The members checked against the declared element type (with the
  // coercions data gets: a whole float is an int, an int a float).
  Value typed_members(const Members& found, const Value& decl) {
    const std::string elem = text_of(field(decl, "element_type"));
    const std::string ttype = text_of(field(decl, "tuple_type"));
    Value out = Value::list();
    for (const Value& m : found.items()) {
      auto wrong = [&](const std::string& why) {
        fail((name_.find('#') != std::string::npos ? std::string("A set written after 'in'")
                                                    : "Set '" + name_ + "'") +
             " is declared {" + (ttype.empty() ? elem : ttype) + "}, but its expression gives the member " +
             py_repr(m) + why + ".");
      };
      if (!ttype.empty()) {
        if (!m.is_tuple()) wrong(", which is not a tuple");
        std::string why;
        Value typed = typed_tuple(m, ttype, why);
        if (!why.empty()) wrong(why);
        out.items().push_back(typed);
      } else if (elem == "int") {
        if (m.is_int()) out.items().push_back(m);
        else if (m.is_float() && std::isfinite(m.as_float()) && m.as_float() == std::floor(m.as_float()) &&
                 std::fabs(m.as_float()) < 9.2e18)
          out.items().push_back(Value::integer(static_cast<std::int64_t>(m.as_float())));
        else wrong(", which is not a whole number");
      } else if (elem == "float") {
        if (m.is_int()) out.items().push_back(Value::real(static_cast<double>(m.as_int())));
        else if (m.is_float()) out.items().push_back(m);
        else wrong(", which is not a number");
      } else if (elem == "string") {
        if (!m.is_str()) wrong(", which is not a text");
        out.items().push_back(m);
      } else {
        if (m.is_tuple()) wrong(", a tuple: declare the set with its tuple type");
        out.items().push_back(m);
      }
    }
    return out;
  }

  Value set_declaration_of(const Value& decl) {
    const bool tuples = field(decl, "tuple_type") != nullptr;
    Value out = node(tuples ? "set_of_tuples_external" : "typed_set_external");
    out.as_dict().set("name", *field(decl, "name"));
    if (tuples) out.as_dict().set("tuple_type", *field(decl, "tuple_type"));
    else if (const Value* e = field(decl, "element_type")) out.as_dict().set("element_type", *e);
    out.as_dict().set("lineno", line_);
    return out;
  }

  void resolve_set(const Value& decl) {
    Members found;
    members(*field(decl, "expression"), Value::dict(), found);
    Value values = typed_members(found, decl);
    Value out = set_declaration_of(decl);
    // A hidden set (a loop domain) without a written type takes its members' type.
    if (!field(out, "element_type") && !field(out, "tuple_type")) {
      std::string elem = "int";
      for (const Value& m : values.items())
        if (m.is_str()) elem = "string";
        else if (m.is_float() && elem == "int") elem = "float";
      out.as_dict().set("element_type", Value::str(elem));
    }
    decls_.items().push_back(out);
    data_.as_dict().set(Value::str(name_), values);
    if (field(out, "tuple_type")) {
      computed_tuple_sets_.insert(name_);
      key_by_computed_tuple_sets();
    }
  }

  // One set per position: nested lists in the order of the dimensions.
  Value set_array_values(const Value& level, const Value& decl) {
    if (level.is_list()) {
      Value out = Value::list();
      for (const Value& item : level.items()) out.items().push_back(set_array_values(item, decl));
      return out;
    }
    Members found;
    members(level, Value::dict(), found);
    return typed_members(found, decl);
  }

  // {T} S[i in I][j in J] = expr: the sets of each combination, nested in
  // the order of the dimensions.
  Value set_array_by_loop(const Value& iterators, std::size_t k, const Value& env, const Value& decl) {
    if (k == iterators.items().size()) {
      Members found;
      members(*field(decl, "expression"), env, found);
      return typed_members(found, decl);
    }
    Value one = Value::list();
    one.items().push_back(iterators.items()[k]);
    Value out = Value::list();
    each_binding(one, nullptr, env, [&](const Value& inner) {
      out.items().push_back(set_array_by_loop(iterators, k + 1, inner, decl));
    });
    return out;
  }

  void resolve_set_array(const Value& decl) {
    Value values;
    if (const Value* literal = field(decl, "value")) {
      values = set_array_values(*literal, decl);
    } else {
      const Value& iterators = *field(decl, "iterators");
      if (iterators.items().size() != field(decl, "dimensions")->items().size())
        fail("an array of sets computed from an expression names every index. Hint: write " + name_ +
             "[i in I] = ...;");
      values = set_array_by_loop(iterators, 0, Value::dict(), decl);
    }
    Value out = node("set_of_tuples_array_external");
    out.as_dict().set("name", *field(decl, "name"));
    if (const Value* t = field(decl, "tuple_type")) out.as_dict().set("tuple_type", *t);
    if (const Value* e = field(decl, "element_type")) out.as_dict().set("element_type", *e);
    out.as_dict().set("dimensions", *field(decl, "dimensions"));
    out.as_dict().set("lineno", line_);
    decls_.items().push_back(out);
    data_.as_dict().set(Value::str(name_), values);
  }

  // `v` as the declared type takes it; `source` names what gave it.
  Value typed_value(const Value& v, const std::string& type, const std::string& source = "its comprehension") {
    auto wrong = [&](const std::string& why) {
      fail("Parameter '" + name_ + "' is declared " + type + ", but " + source + " gives the value " + py_repr(v) +
           why + ".");
    };
    if (type == "int") {
      if (v.is_int()) return v;
      if (v.is_bool()) return Value::integer(v.truthy() ? 1 : 0);
      if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
          std::fabs(v.as_float()) < 9.2e18)
        return Value::integer(static_cast<std::int64_t>(v.as_float()));
      wrong(v.is_float() ? ", which is not a whole number" : "");
    }
    if (type == "float") {
      if (v.is_int() || v.is_bool()) return Value::real(v.to_double());
      if (v.is_float() && std::isfinite(v.as_float())) return v;
      wrong(v.is_float() ? ", which is not a finite number" : "");
    }
    if (type == "string") {
      if (v.is_str()) return v;
      wrong(", which is not a text");
    }
    if (type == "boolean") {
      if (v.is_bool()) return v;
      if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) return Value::boolean(v.as_int() == 1);
      // a comparison's truth, as the evaluator gives it
      if (v.is_float() && (v.as_float() == 0.0 || v.as_float() == 1.0)) return Value::boolean(v.as_float() == 1.0);
      wrong("");
    }
    return v;
  }

  // float c[i in I][j in J] = (a formula of i and j), read where the index
  // is known only with the data: the formula's value at each combination of
  // members, in rows keyed by the members of each dimension. Each value is
  // kept as the formula gives it, as a read worked out in place would have
  // it; a combination where the formula fails (data missing there, a
  // division by zero) is left without a value, so that only a read of it
  // fails. A function of data without a value there is an error at the
  // array's line, as it is for a scalar parameter.
  void resolve_formula_array(const Value& decl) {
    const Value& iterators = *field(decl, "iterators");
    const Value& element = *field(decl, "expression");
    const std::size_t n = iterators.items().size();
    // A range whose ends name an earlier index (`[j in i..3]`) has members
    // of its own in each row: it is handed on as the range from the least
    // to the greatest of them, each row keyed by its own members only.
    std::vector<std::int64_t> least(n, std::numeric_limits<std::int64_t>::max());
    std::vector<std::int64_t> greatest(n, std::numeric_limits<std::int64_t>::min());
    Value rows = Value::dict();
    each_binding(iterators, nullptr, Value::dict(), [&](const Value& env) {
      for (std::size_t k = 0; k < n; ++k) {
        const Value* member = env.as_dict().find(Value::str(text_of(field(iterators.items()[k], "iterator"))));
        if (member && member->is_int()) {
          least[k] = std::min(least[k], member->as_int());
          greatest[k] = std::max(greatest[k], member->as_int());
        }
      }
      Value v;
      try {
        v = value_of(element, env);
      } catch (const CallWithoutValue& e) {
        throw SemanticError(e.message(), line_);
      } catch (const SemanticError&) {
        return;
      } catch (const PyLikeError&) {
        return;
      }
      Value row = rows;
      for (std::size_t k = 0; k + 1 < n; ++k) {
        const Value member = *env.as_dict().find(Value::str(text_of(field(iterators.items()[k], "iterator"))));
        const Value* next = row.as_dict().find(member);
        if (!next) {
          row.as_dict().set(member, Value::dict());
          next = row.as_dict().find(member);
        }
        row = *next;
      }
      row.as_dict().set(*env.as_dict().find(Value::str(text_of(field(iterators.items()[n - 1], "iterator")))), v);
    });
    std::unordered_set<std::string> indexes;
    for (const Value& it : iterators.items()) indexes.insert(text_of(field(it, "iterator")));
    Value dims = Value::list();
    for (std::size_t k = 0; k < n; ++k) {
      const Value& dim = field(decl, "dimensions")->items()[k];
      if (type_of(dim) != "range_index" || !names_any(dim, indexes)) {
        dims.items().push_back(dim);
        continue;
      }
      const bool any = least[k] <= greatest[k];
      Value start = node("number");
      start.as_dict().set("value", Value::integer(any ? least[k] : 1));
      Value end = node("number");
      end.as_dict().set("value", Value::integer(any ? greatest[k] : 0));
      Value hull = node("range_index");
      hull.as_dict().set("start", start);
      hull.as_dict().set("end", end);
      dims.items().push_back(hull);
    }
    Value out = node("parameter_external_explicit_indexed");
    out.as_dict().set("name", *field(decl, "name"));
    out.as_dict().set("dimensions", dims);
    out.as_dict().set("value_type", *field(decl, "value_type"));
    out.as_dict().set("lineno", line_);
    decls_.items().push_back(out);
    data_.as_dict().set(Value::str(name_), rows);
  }

  // int half = div(n, 2): the formula's value with the data, handed on as
  // a scalar parameter given in the data.
  void resolve_parameter(const Value& decl) {
    const std::string type = text_of(field(decl, "value_type"));
    Value v = typed_value(value_of(*field(decl, "expression"), Value::dict()), type, "its formula");
    Value out = node("parameter_external_explicit");
    out.as_dict().set("name", *field(decl, "name"));
    out.as_dict().set("value_type", Value::str(type));
    out.as_dict().set("lineno", line_);
    decls_.items().push_back(out);
    data_.as_dict().set(Value::str(name_), v);
  }

  void resolve_array(const Value& decl) {
    if (field(decl, "formula")) return resolve_formula_array(decl);
    const Value& dims = *field(decl, "dimensions");
    if (dims.items().size() != 1)
      fail("an array comprehension gives a one-dimensional array; '" + name_ + "' has " +
           std::to_string(dims.items().size()) + " dimensions. Hint: name the indices instead: " + name_ +
           "[i in I][j in J] = (an expression of i and j);");
    const std::string type = text_of(field(decl, "value_type"));
    const Value* key = field(decl, "key");
    const Value& element = *field(decl, "expression");
    std::vector<std::pair<Value, Value>> entries;  // (key or None, value)
    each_binding(*field(decl, "iterators"), field(decl, "index_constraint"), Value::dict(), [&](const Value& env) {
      Value k = key ? value_of(*key, env) : Value();
      entries.emplace_back(k, typed_value(value_of(element, env), type));
    });
    // The members of the dimension, which the values are keyed by.
    Value spec = Value::dict();
    spec.as_dict().set("iterator", Value::str("member#"));
    spec.as_dict().set("range", dimension_range(dims.items()[0]));
    Value iterators = Value::list();
    iterators.items().push_back(spec);
    std::vector<Value> members;
    Value member_of = Value::dict();  // a key as the data gives it -> the member itself (1.0 -> 1)
    each_binding(iterators, nullptr, Value::dict(), [&](const Value& env) {
      members.push_back(*env.get("member#"));
      member_of.as_dict().set(members.back(), members.back());
    });
    Value keyed = Value::dict();
    if (key) {
      for (const auto& [given, v] : entries) {
        const Value* k = member_of.as_dict().find(given);
        if (!k)
          fail("the comprehension of '" + name_ + "' gives the key " + py_repr(given) +
               ", which is not a member of its dimension.");
        if (keyed.as_dict().contains(*k)) fail("the comprehension of '" + name_ + "' gives the key " + py_repr(*k) + " twice.");
        keyed.as_dict().set(*k, v);
      }
    } else {
      // By position: the k-th value belongs to the k-th member of the dimension.
      if (members.size() != entries.size())
        fail("the comprehension of '" + name_ + "' gives " + std::to_string(entries.size()) +
             " values, but its dimension has " + std::to_string(members.size()) + " members.");
      for (std::size_t k = 0; k < members.size(); ++k) keyed.as_dict().set(members[k], entries[k].second);
    }
    Value out = node("parameter_external_explicit_indexed");
    out.as_dict().set("name", *field(decl, "name"));
    out.as_dict().set("dimensions", dims);
    out.as_dict().set("value_type", Value::str(type));
    out.as_dict().set("lineno", line_);
    decls_.items().push_back(out);
    data_.as_dict().set(Value::str(name_), keyed);
  }

  Value ast_;
  Value data_;
  Value decls_ = Value::list();
  Value line_;
  std::string name_;
  std::unique_ptr<sparse::SciPyCSCCodeGenerator> gen_;
  std::unordered_set<std::string> computed_tuple_sets_;
};

}  // namespace

bool is_computed_kind(std::string_view type) {
  return type == "computed_set" || type == "computed_set_array" || type == "computed_array" ||
         type == "computed_parameter";
}

bool has_computed_data(const Value& ast) {
  const Value* decls = field(ast, "declarations");
  if (decls && decls->is_list())
    for (const Value& d : decls->items())
      if (is_computed(d) || has_aggregate_ends(d)) return true;
  return false;
}

ResolvedModel resolve_computed_data(const Value& ast, const Value& data) {
  if (!has_computed_data(ast)) return {ast, data};
  return Resolver(ast, data).run();
}

}  // namespace zarvo::opl
