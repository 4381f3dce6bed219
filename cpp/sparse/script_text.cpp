#include "sparse/script_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

// Joins pieces in one buffer (also sidesteps a false -Wrestrict of GCC 12 on
// chains of std::string operator+).
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

constexpr int kMaxDepth = 900;

struct Depth : NestingGuard {
  explicit Depth(int& depth)
      : NestingGuard(depth, kMaxDepth, "expression nested too deeply to write as script text") {}
};

// Python's parser refuses a line that nests more than 200 brackets, while data
// may nest containers deeper than that. A literal nested deeper than this many
// containers is written in pieces (see nested_literal_into).
constexpr int kMaxLiteralNesting = 100;

// `deepest` ends as the deepest container nesting met on the way.
void literal_into(std::string& out, const Value& v, int& depth, int& deepest) {
  switch (v.kind()) {
    case Value::Kind::Float: {
      double d = v.as_float();
      if (std::isfinite(d)) float_repr_into(out, d);
      else if (std::isnan(d)) out += "float('nan')";
      else out += d > 0 ? "float('inf')" : "float('-inf')";
      return;
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      Depth guard(depth);
      deepest = std::max(deepest, depth);
      const auto& items = v.items();
      out += v.is_list() ? '[' : '(';
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        literal_into(out, items[k], depth, deepest);
      }
      if (v.is_tuple() && items.size() == 1) out += ',';
      out += v.is_list() ? ']' : ')';
      return;
    }
    case Value::Kind::Dict: {
      Depth guard(depth);
      deepest = std::max(deepest, depth);
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_dict().items()) {
        if (!first) out += ", ";
        first = false;
        literal_into(out, k, depth, deepest);
        out += ": ";
        literal_into(out, x, depth, deepest);
      }
      out += '}';
      return;
    }
    default: py_repr_into(out, v);
  }
}

// Writes `v` into `out` as literal_into does, except that a container which
// would make the text nest kMaxLiteralNesting deep is moved into `pieces` as
// the named expression "__zarvo_nest_<n> := <text>" and written as its name.
// Returns how deep the text left in `out` nests.
int hoisted_literal_into(std::string& out, const Value& v, std::vector<std::string>& pieces, int& depth) {
  if (!v.is_list() && !v.is_tuple() && !v.is_dict()) {
    int unused = 0;
    literal_into(out, v, depth, unused);
    return 0;
  }
  Depth guard(depth);
  const std::size_t start = out.size();
  int inner = 0;
  if (v.is_dict()) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v.as_dict().items()) {
      if (!first) out += ", ";
      first = false;
      inner = std::max(inner, hoisted_literal_into(out, k, pieces, depth));
      out += ": ";
      inner = std::max(inner, hoisted_literal_into(out, x, pieces, depth));
    }
    out += '}';
  } else {
    const auto& items = v.items();
    out += v.is_list() ? '[' : '(';
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += ", ";
      inner = std::max(inner, hoisted_literal_into(out, items[k], pieces, depth));
    }
    if (v.is_tuple() && items.size() == 1) out += ',';
    out += v.is_list() ? ']' : ')';
  }
  if (inner + 1 < kMaxLiteralNesting) return inner + 1;
  std::string name = "__zarvo_nest_" + std::to_string(pieces.size());
  pieces.push_back(name + " := " + out.substr(start));
  out.resize(start);
  out += name;
  return 0;
}

// A literal nested deeper than kMaxLiteralNesting, as one expression that
// Python compiles: "(__zarvo_nest_0 := [...], __zarvo_nest_1 := [[__zarvo_nest_0]],
// ..., <outermost text>)[-1]". Each piece nests at most kMaxLiteralNesting
// containers deep and binds an inner container before the pieces that refer to it are
// evaluated. Names that start with "__" are never given to model or data
// names (script_names.hpp), so the pieces cannot overwrite a script variable.
void nested_literal_into(std::string& out, const Value& v) {
  std::vector<std::string> pieces;
  std::string top;
  int depth = 0;
  hoisted_literal_into(top, v, pieces, depth);
  out += '(';
  for (const std::string& piece : pieces) {
    out += piece;
    out += ", ";
  }
  out += top;
  out += ")[-1]";
}

const Value& need(const Value& node, Key key) {
  const Value* v = node.get(key);
  if (!v) throw KeyError(Value::str(std::string(key.text())));
  return *v;
}

// Position of the field `name` among the fields of the tuple type named by
// the base's sem_type, or -1.
long field_position(const Value& base, const Value& name, const Value* tuple_types) {
  if (!tuple_types || !tuple_types->is_dict() || !base.is_dict()) return -1;
  Value sem = field(base, "sem_type");
  if (!sem.truthy()) return -1;
  const Value* fields = tuple_types->as_dict().find(sem);
  if (!fields || !fields->is_sequence()) return -1;
  long pos = 0;
  for (const Value& rec : fields->items()) {
    if (rec.get_or("name", Value()) == name) return pos;
    ++pos;
  }
  return -1;
}

// base[k] when the field is the k-th of the base's tuple type, else
// base['field'].
std::string field_text(const std::string& base, const Value& base_node, const Value& name,
                       const Value* tuple_types) {
  long pos = field_position(base_node, name, tuple_types);
  if (pos >= 0) return base + "[" + std::to_string(pos) + "]";
  return base + "['" + py_str(name) + "']";
}

// The items, each written by `write`, separated by ", ".
template <class Write>
void join_into(std::string& out, const std::vector<Value>& items, Write&& write) {
  bool first = true;
  for (const Value& x : items) {
    if (!first) out += ", ";
    first = false;
    out += write(x);
  }
}

// min(...) / max(...) of a "minl" / "maxl" node; arguments other than a
// list or tuple write as no arguments.
template <class Write>
std::string min_max_text(const std::string& kind, const Value& expr, Write&& write) {
  std::string out = kind == "minl" ? "min(" : "max(";
  Value args = field(expr, "args");
  if (args.is_sequence()) join_into(out, args.items(), write);
  return out + ")";
}

// The text of a chain a + b - c ... as the writers give a binop, one
// parenthesis per link ("((a + b) - c)"), written with a loop.
template <class Write>
std::string chain_text(const Value& top, const Write& write) {
  const AddChain chain = add_chain(top);
  std::string out(chain.rest.size(), '(');
  out += write(*chain.first);
  for (const auto& [right, minus] : chain.rest) {
    out += minus ? " - " : " + ";
    out += write(*right);
    out += ')';
  }
  return out;
}

class StrictWriter {
 public:
  StrictWriter(const Value& env, const Value* tuple_types) : env_(env), tuple_types_(tuple_types) {}

  std::string render(const Value& expr) {
    if (!expr.is_dict()) throw TypeError(std::string("expected a mapping node, got ") + expr.type_name());
    Depth guard(depth_);
    std::string kind = field(expr, "type").is_str() ? field(expr, "type").as_str() : std::string("\x01");
    if (kind == "number") return py_str(need(expr, "value"));
    if (kind == "name") return text(need(expr, "value"));
    if (kind == "binop") {
      if (is_add_link(expr)) return chain_text(expr, [&](const Value& x) { return render(x); });
      return cat("(", render(need(expr, "left")), " ", py_str(need(expr, "op")), " ", render(need(expr, "right")), ")");
    }
    if (kind == "uminus") return cat("-(", render(need(expr, "value")), ")");
    if (kind == "parenthesized_expression") return cat("(", render(need(expr, "expression")), ")");
    if (kind == "conditional") {
      std::string then = render(need(expr, "then"));
      std::string cond = render(need(expr, "condition"));
      return cat("(", then, " if (", cond, ") else ", render(need(expr, "else")), ")");
    }
    if (kind == "indexed_name") {
      std::string out = text(need(expr, "name")) + "[";
      join_into(out, need(expr, "dimensions").items(), [&](const Value& d) { return render(d); });
      return out + "]";
    }
    if (kind == "field_access") {
      const Value& base_node = need(expr, "base");
      std::string base = render(base_node);
      return field_text(base, base_node, need(expr, "field"), tuple_types_);
    }
    if (kind == "boolean_literal") return field(expr, "value").truthy() ? "True" : "False";
    if (kind == "minl" || kind == "maxl") return min_max_text(kind, expr, [&](const Value& a) { return render(a); });
    if (kind == "name_reference_index") {
      const Value& name = need(expr, "name");
      if (env_.is_dict())
        if (const Value* repl = env_.as_dict().find(name)) return text(*repl);
      return text(name);
    }
    if (kind == "number_literal_index") return py_str(need(expr, "value"));
    if (kind == "string_literal") return py_repr(need(expr, "value"));
    return py_repr(expr);
  }

 private:
  static std::string text(const Value& v) {
    if (!v.is_str()) throw TypeError(std::string("sequence item: expected str instance, ") + v.type_name() + " found");
    return v.as_str();
  }
  const Value& env_;
  const Value* tuple_types_;
  int depth_ = 0;
};

class LenientWriter {
 public:
  explicit LenientWriter(const Value* tuple_types) : tuple_types_(tuple_types) {}

  std::string render(const Value& expr) {
    if (!expr.is_dict()) throw TypeError(std::string("expected a mapping node, got ") + expr.type_name());
    Depth guard(depth_);
    Value type = field(expr, "type");
    std::string kind = type.is_str() ? type.as_str() : std::string("\x01");
    if (kind == "number") return py_str(field(expr, "value"));
    if (kind == "name") {
      Value v = field(expr, "value");
      return v.is_none() ? std::string() : py_str(v);
    }
    if (kind == "binop") {
      if (is_add_link(expr)) return chain_text(expr, [&](const Value& x) { return lenient(x); });
      return cat("(", lenient(field(expr, "left")), " ", py_str(field(expr, "op")), " ", lenient(field(expr, "right")), ")");
    }
    if (kind == "uminus") return cat("-(", lenient(field(expr, "value")), ")");
    if (kind == "parenthesized_expression") return cat("(", lenient(field(expr, "expression")), ")");
    if (kind == "conditional") {
      std::string then = lenient(field(expr, "then"));
      std::string cond = lenient(field(expr, "condition"));
      return cat("(", then, " if (", cond, ") else ", lenient(field(expr, "else")), ")");
    }
    if (kind == "indexed_name") {
      std::string out = py_str(field(expr, "name")) + "[";
      Value dims = field(expr, "dimensions");
      if (dims.is_sequence()) join_into(out, dims.items(), [&](const Value& d) { return lenient(d); });
      return out + "]";
    }
    if (kind == "field_access") {
      Value base_node = field(expr, "base");
      std::string base = lenient(base_node);
      return field_text(base, base_node, field(expr, "field"), tuple_types_);
    }
    if (kind == "name_reference_index" || kind == "number_literal_index") {
      if (const Value* v = expr.get("value")) return py_str(*v);
      if (const Value* n = expr.get("name")) return py_str(*n);
      return py_repr(expr);
    }
    if (kind == "tuple_literal") {
      std::string out = "(";
      Value elems = field(expr, "elements");
      if (elems.is_sequence()) join_into(out, elems.items(), [&](const Value& e) { return render(e); });
      return out + ")";
    }
    if (kind == "string_literal") return py_repr(field(expr, "value"));
    if (kind == "minl" || kind == "maxl") return min_max_text(kind, expr, [&](const Value& a) { return render(a); });
    return std::string();
  }

 private:
  std::string lenient(const Value& x) {
    if (x.is_dict()) return render(x);
    if (x.is_str()) return x.as_str();
    return py_str(x);
  }
  const Value* tuple_types_;
  int depth_ = 0;
};

}  // namespace

std::string comment_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else out += ch;
  }
  return out;
}

void script_literal_into(std::string& out, const Value& v) {
  const std::size_t start = out.size();
  int depth = 0;
  int deepest = 0;
  literal_into(out, v, depth, deepest);
  if (deepest < kMaxLiteralNesting) return;
  out.resize(start);
  nested_literal_into(out, v);
}

std::string script_literal(const Value& v) {
  std::string out;
  script_literal_into(out, v);
  return out;
}

std::string float_literal(double d) { return script_literal(Value::real(d)); }

namespace {

template <class Int>
void ints_into(std::string& out, const Int* v, std::size_t n) {
  const bool compact = n > kCompactListItems;
  out += compact ? "np.fromstring('" : "[";
  char buf[24];
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v[k]).ptr - buf));
  }
  out += compact ? "', dtype=np.int64, sep=',').tolist()" : "]";
}

// A float as numpy's reader takes it back: the shortest round-trip form, and
// inf, -inf or nan.
void plain_float_into(std::string& out, double d) {
  if (std::isfinite(d)) float_repr_into(out, d);
  else if (std::isnan(d)) out += "nan";
  else out += d > 0 ? "inf" : "-inf";
}

// A bounds side as a float; none is the infinity of its side.
bool bound_as_float(const Value& v, double none, double& out) {
  if (v.is_none()) {
    out = none;
    return true;
  }
  if (v.kind() == Value::Kind::Float || v.kind() == Value::Kind::Int) {
    out = v.to_double();
    return true;
  }
  return false;  // bool and other kinds keep their printed form
}

// A mapping of whole numbers to numbers (an array worked out from a formula
// over a long range) in a form that costs the script a few bytes per entry
// to compile: one text of the keys (or the range they fill) and one of the
// values, each turned back into numbers when the script runs
// (`dict(zip(range(1, 200001), map(int, '2,4,...'.split(','))))`); the
// printed display costs the interpreter far more per entry before the
// script runs. False, with nothing written, where the mapping is small or
// holds anything else.
bool compact_mapping_into(std::string& out, const Value& v) {
  if (!v.is_dict() || v.as_dict().size() <= kCompactListItems) return false;
  // Ints and floats mixed are written as they are, so that each value keeps
  // its kind.
  bool any_int = false, any_float = false;
  bool contiguous = true;
  std::int64_t first = 0, next = 0;
  std::string keys, values;
  for (const auto& [k, value] : v.as_dict().items()) {
    if (!k.is_int() || !(value.is_int() || value.is_float())) return false;
    any_int = any_int || value.is_int();
    any_float = any_float || value.is_float();
    if (any_int && any_float) return false;
    if (keys.empty()) {
      first = next = k.as_int();
    } else {
      keys += ',';
      values += ',';
    }
    contiguous = contiguous && k.as_int() == next && next != std::numeric_limits<std::int64_t>::max();
    if (contiguous) ++next;  // contiguous keys end before the largest whole number
    keys += std::to_string(k.as_int());
    if (value.is_int()) values += std::to_string(value.as_int());
    else plain_float_into(values, value.as_float());
  }
  out += "dict(zip(";
  out += contiguous ? "range(" + std::to_string(first) + ", " + std::to_string(next) + ")"
                    : "map(int, '" + keys + "'.split(','))";
  out += std::string(", map(") + (any_float ? "float" : "int") + ", '" + values + "'.split(','))))";
  return true;
}

}  // namespace

void data_literal_into(std::string& out, const Value& v) {
  if (!compact_mapping_into(out, v)) script_literal_into(out, v);
}

void int_list_literal_into(std::string& out, const std::int64_t* v, std::size_t n) { ints_into(out, v, n); }
void int_list_literal_into(std::string& out, const int* v, std::size_t n) { ints_into(out, v, n); }

void float_list_literal_into(std::string& out, const double* v, std::size_t n) {
  const bool compact = n > kCompactListItems;
  out += compact ? "np.fromstring('" : "[";
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    if (compact) plain_float_into(out, v[k]);
    else if (std::isfinite(v[k])) float_repr_into(out, v[k]);
    else out += float_literal(v[k]);
  }
  out += compact ? "', sep=',').tolist()" : "]";
}

void name_list_literal_into(std::string& out, const ColumnNameList& names) {
  if (names.size() > kCompactListItems) {
    // A separator that no name holds; names holding all of them (none will)
    // keep the printed list.
    for (std::string_view sep : {"\n", "\t", "\x1f", "\x1e", "\x1d", "\x1c"}) {
      bool free = true;
      names.each([&](const std::string& name) { free = free && name.find(sep) == std::string::npos; });
      if (!free) continue;
      std::string joined;
      names.each([&](const std::string& name) {
        joined += name;
        joined += sep;
      });
      joined.resize(joined.size() - sep.size());  // no separator after the last name
      str_repr_into(out, joined);
      out += ".split(";
      str_repr_into(out, sep);
      out += ')';
      return;
    }
  }
  out += '[';
  bool first = true;
  names.each([&](const std::string& name) {
    if (!first) out += ", ";
    first = false;
    str_repr_into(out, name);
  });
  out += ']';
}

std::string bounds_text(const std::vector<ColumnBounds>& bounds) {
  if (bounds.size() > kCompactListItems) {
    std::string out = "np.fromstring('";
    bool numbers = true;
    for (std::size_t k = 0; k < bounds.size() && numbers; ++k) {
      double lo = 0.0, hi = 0.0;
      numbers = bound_as_float(bounds[k].lower, -INFINITY, lo) && bound_as_float(bounds[k].upper, INFINITY, hi);
      if (k) out += ", ";
      plain_float_into(out, lo);
      out += ", ";
      plain_float_into(out, hi);
    }
    if (numbers) return out + "', sep=',').reshape(-1, 2)";
  }
  std::string out = "[";
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    if (k) out += ", ";
    out += '[';
    script_literal_into(out, bounds[k].lower);
    out += ", ";
    script_literal_into(out, bounds[k].upper);
    out += ']';
  }
  return out + "]";
}

std::string emit_python_expr(const Value& expr, const Value& env, const Value* tuple_types) {
  if (!env.is_none() && !env.is_dict()) throw TypeError(std::string("env must be a mapping or None, not ") + env.type_name());
  return StrictWriter(env, tuple_types).render(expr);
}

std::string emit_symbolic_expr(const Value& expr, const Value* tuple_types) {
  return LenientWriter(tuple_types).render(expr);
}

std::string loop_header_text(const Value& iterators) {
  std::string out = "(";
  if (iterators.is_list()) {
    bool first = true;
    for (const Value& spec : iterators.items()) {
      if (!first) out += ", ";
      first = false;
      if (!spec.is_dict()) continue;
      out += py_str(spec.get_or("iterator", Value()));
      out += " in ";
      const Value rng = spec.get_or("range", Value());
      if (!rng.is_dict()) continue;
      // The ends as the model writes them (card(S), a ? b : c), which the
      // script's own rendering does not spell.
      if (rng.get_or("type", Value()) == Value::str("range_specifier"))
        out += bound_text(rng.get_or("start", Value())) + ".." + bound_text(rng.get_or("end", Value()));
      else
        out += py_str(rng.get_or("name", Value()));
    }
  }
  return out + ")";
}

bool forall_makes_a_row_a_member(const Value& forall) {
  if (!forall.is_dict() || forall.get_or("index_constraint", Value()).truthy()) return false;
  auto plain = [](const Value& c) { return c.is_dict() && c.get_or("type", Value()) == Value::str("constraint"); };
  if (const Value* one = forall.get("constraint"); one && plain(*one)) return true;
  if (const Value* many = forall.get("constraints"); many && many->is_sequence())
    for (const Value& c : many->items())
      if (plain(c)) return true;
  return false;
}

[[noreturn]] void throw_forall_size_error(const Value& forall, const Value& lineno, std::uint64_t members,
                                          std::uint64_t bytes) {
  std::string subject = "The forall";
  if (const Value label = forall.get_or("label", Value()); label.truthy()) subject += " '" + py_str(label) + "'";
  subject += " over " + loop_header_text(forall.get_or("iterators", Value()));
  throw LoopSizeError(subject, members, lineno, false, bytes, "whose rows need at least");
}

}  // namespace zarvo::sparse
