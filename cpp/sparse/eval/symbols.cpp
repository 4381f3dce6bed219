/*
 * Turns a name, with or without indices, into a value while linear expressions are built: a loop
 * binding, the name of a column, or a number or other value from the data or from an inline
 * declaration. resolve_param_value runs these lookups in order, and a SemanticError from a
 * parameter step sends it on to the next, while an index outside a variable's declared domain ends
 * the chain. The lookups read the syntax tree and the data mapping, and ask the host for columns,
 * bounds and tuple types. Indexes over declarations, set members and columns are kept between
 * calls and refreshed when their source is seen to have changed. Index texts are read by
 * eval_index; richer index expressions go to an evaluator built on first use.
 */
#include "sparse/eval/symbols.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/pyformat.hpp"
#include "core/tuple_sets.hpp"
#include "core/whole_place.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/eval/index_text.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

const std::string kResolveVariable = "[resolve_variable] ";
const std::string kResolveParameter = "[resolve_parameter] ";

// A number of the data as a lookup gives it: a whole number exact (a double
// holds every whole number only up to 2^53), anything else as a float.
Value number_read(const Value& v) { return v.is_int() ? v : Value::real(v.to_double()); }

// Python's `name` + text, where `name` must be a text.
const std::string& text_of(const Value& v, const char* what) {
  // The result refers to the text held by the argument, so a caller must keep that value alive for
  // as long as it uses the reference.
  if (!v.is_str()) throw TypeError(std::string(what) + " must be str, not " + v.type_name());
  return v.as_str();
}

// None stands for "no indices given" and differs from an empty list: for x, resolve_variable looks
// for the column x with None and for x_ with an empty list.
void require_list_or_none(const Value& v, const char* what) {
  if (!v.is_list() && !v.is_none())
    throw TypeError(std::string(what) + " must be list or None, not " + v.type_name());
}
void require_dict_or_none(const Value& v, const char* what) {
  if (!v.is_dict() && !v.is_none())
    throw TypeError(std::string(what) + " must be dict or None, not " + v.type_name());
}

// Joins the values' str texts, so 1 and "a" with the separator "_" give 1_a. No values give an
// empty text.
std::string joined_str(const std::vector<Value>& values, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k) out += sep;
    py_str_into(out, values[k]);
  }
  return out;
}

// Drops the parentheses and keeps commas and spaces, so x_(1, 2) becomes x_1, 2.
// symbolic_column_match applies it to both sides of its comparison, so both lose the same
// characters.
std::string without_parens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '(' && c != ')') out += c;
  return out;
}

// Shared by chains, binary operators and negation in the bound evaluation, so that the three
// report an overflow in the same words.
constexpr const char* kBoundOverflow = "integer result of a bound does not fit in 64 bits";

// v[k] for a tuple, text or other sequence read by plain position from 0.
// Negative positions are refused rather than read from the end.
Value position_of(const Value& v, std::int64_t k) {
  if (v.is_list() || v.is_tuple()) {
    const auto& items = v.items();
    // The sign is tested before the cast to an unsigned size, where a negative position would turn
    // into a huge one.
    if (k < 0 || k >= static_cast<std::int64_t>(items.size()))
      throw IndexError(std::string(v.is_list() ? "list" : "tuple") + " index out of range");
    return items[static_cast<std::size_t>(k)];
  }
  if (v.is_str()) {
    // The text is split the way Python iterates it, so a position counts those items and not the
    // bytes of the string.
    std::vector<Value> chars = py_iter(v);
    if (k < 0 || k >= static_cast<std::int64_t>(chars.size())) throw IndexError("string index out of range");
    return chars[static_cast<std::size_t>(k)];
  }
  throw TypeError(std::string("'") + v.type_name() + "' object is not subscriptable");
}

// Host indexing of a container by an index value (a mapping by key).
Value subscript_value(const Value& container, const Value& key) {
  if (container.is_dict()) {
    // A missing key is a KeyError, which resolve_ast_parameter catches to pass on to the next
    // record of the same name.
    const Value* found = container.as_dict().find(key);
    if (!found) throw KeyError(key);
    return *found;
  }
  // A bool is taken as a position as in Python, so True reads position 1.
  if (key.is_int() || key.is_bool()) return position_of(container, key.as_int());
  if (container.is_list() || container.is_tuple() || container.is_str())
    throw TypeError(std::string(container.type_name()) + " indices must be integers or slices, not " + key.type_name());
  throw TypeError(std::string("'") + container.type_name() + "' object is not subscriptable");
}

// A float with an integral value as its int (other values unchanged).
Value integral_float_as_int(const Value& v) {
  if (v.is_float()) {
    double d = v.as_float();
    // The range is tested before the cast, because converting a double that does not fit is
    // undefined. The upper limit is strict since 2^63 itself does not fit, while -2^63 does. So
    // 2.0 becomes 2, and 2.5, 1e20, infinities and NaN stay floats.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return Value::integer(static_cast<std::int64_t>(d));
  }
  return v;
}

// ASCII identifier that is not True, False or None (those are literals).
bool is_plain_identifier(const std::string& s) {
  // The cast to unsigned char is needed because isalpha and isalnum are undefined for negative
  // values, which bytes beyond ASCII can have as plain char.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  // Python keywords are turned away as well, so eval_index sends such a text through its parsing
  // steps instead of looking it up as a name.
  return s != "True" && s != "False" && s != "None" && !is_python_keyword(s);
}

}  // namespace

std::string type_repr(const Value& v) { return std::string("<class '") + v.type_name() + "'>"; }

// The form an index takes before it is spelled into a column name: True becomes 1 and 2.0 becomes
// 2, while 2.5 and texts stay as they are. Without it x[2.0] would not find the column x_2.
Value column_index_value(const Value& v) {
  if (v.is_bool()) return Value::integer(v.as_bool() ? 1 : 0);
  return integral_float_as_int(v);
}

void column_index_into(std::string& out, const Value& v) {
  const Value w = column_index_value(v);
  if (w.is_float() && std::isfinite(w.as_float()) && w.as_float() == std::trunc(w.as_float())) {
    // Beyond 64 bits: a double this large is a whole number whose exact
    // decimal digits the fixed form with no fraction gives.
    char buf[400];
    // The largest finite double has 309 digits before the point, so with a sign it fits in 400
    // characters and the conversion cannot run out of room. For 1e20 this writes 1 followed by
    // twenty zeros, not the exponent form.
    const auto r = std::to_chars(buf, buf + sizeof buf, w.as_float(), std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
    return;
  }
  py_str_into(out, w);
}

// Spells the indices as the repr of one tuple: x with 1 and 2 gives x[(1, 2)], and x with 1 alone
// gives x[(1,)], comma included.
std::string bracketed_column(const std::string& array, const std::vector<Value>& indices) {
  std::string out = array + "[";
  py_repr_into(out, Value::tuple(indices));
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// Bounds (the variable phase's evaluation, as far as the lookups need it)

namespace {
// Declared ahead because default_eval_bound, which starts the recursion at depth 0, stands before
// the definition.
Value eval_bound_at(const Value& expr, const Value& data_dict, int depth);
}

// Names in a bound are looked up in data_dict and nowhere else; there is no environment of loop
// variables here, so a bound that depends on one must find it in the mapping passed in.
Value default_eval_bound(const Value& expr, const Value& data_dict) { return eval_bound_at(expr, data_dict, 0); }

namespace {

// Walks the expression by the "type" tag of each node and returns a plain value, int or float as
// the operands make it. With n = 5 in the data, the bound n - 1 gives 4. A node of a type not
// handled below is a SemanticError.
Value eval_bound_at(const Value& expr, const Value& data_dict, int depth) {
  // The depth grows by one for each nested operand, so an overly deep tree ends in an error
  // instead of exhausting the native stack.
  if (depth > kMaxEvalDepth) throw RecursionError("maximum recursion depth exceeded while evaluating a bound");
  if (!expr.is_dict()) throw Symbols::unsupported_type_error(Value::str("expr in index bound"), Value::str(type_repr(expr)));
  const Value t = expr.get_or("type", Value());
  if (text_is(t, "number")) return subscript(expr, "value");
  if (text_is(t, "name")) {
    // A bound that names data the model does not have is an error: reading
    // it as some default would change the model's ranges silently.
    const Value& name = subscript(expr, "value");
    const Value* found = data_dict.is_dict() ? data_dict.as_dict().find(name) : nullptr;
    if (!found)
      throw SemanticError("Parameter or variable '" + py_str(name) + "' with indices None not found in environment.");
    // The data's value is passed on unconverted; a name bound to something other than a number is
    // not refused at this point.
    return *found;
  }
  // Tested before the general binop case. Each operand is evaluated at depth + 1 whatever its
  // place in the chain, so a sum of many terms does not use up the depth limit. The fold runs from
  // the left: 10 - 3 + 2 goes from 10 to 7 to 9.
  if (is_add_link(expr)) {
    // A chain a + b - c ...: folded from its first operand, link by link.
    return fold_add_chain(
        expr, [&](const Value& operand) { return eval_bound_at(operand, data_dict, depth + 1); },
        [](Value acc, bool minus, Value r) { return number_op(minus ? '-' : '+', acc, r, kBoundOverflow); });
  }
  if (text_is(t, "binop")) {
    const Value& op = subscript(expr, "op");
    if (text_is(op, "+") || text_is(op, "-") || text_is(op, "*")) {
      // The left side is evaluated first, so when both sides fail the left side's error is the one
      // reported.
      Value l = eval_bound_at(subscript(expr, "left"), data_dict, depth + 1);
      Value r = eval_bound_at(subscript(expr, "right"), data_dict, depth + 1);
      return number_op(op.as_str()[0], l, r, kBoundOverflow);
    }
    throw Symbols::unsupported_operator_error(Value::str("index bound binop"), op);
  }
  // Negation is written as 0 - value so that it shares number_op's handling of overflow: the
  // negative of -2^63 has no 64-bit form.
  if (text_is(t, "uminus"))
    return number_op('-', Value::integer(0), eval_bound_at(subscript(expr, "value"), data_dict, depth + 1),
                     kBoundOverflow);
  if (text_is(t, "parenthesized_expression")) return eval_bound_at(subscript(expr, "expression"), data_dict, depth + 1);
  if (text_is(t, "minl") || text_is(t, "maxl")) {
    const Value& args = subscript(expr, "args");
    // An empty minl or maxl has no value to give, so it is an error and not a zero.
    if (!args.is_sequence() || args.items().empty()) throw ValueError(std::string(t.as_str()) + " of an empty sequence");
    Value best;
    bool first = true;
    for (const Value& a : args.items()) {
      Value v = eval_bound_at(a, data_dict, depth + 1);
      // The flag keeps the still empty best out of the first comparison. The comparison is strict,
      // so the earlier of two equal values stays: minl(2, 2.0) gives the int 2.
      if (first || (text_is(t, "minl") ? py_less(v, best) : py_less(best, v))) best = v;
      first = false;
    }
    return best;
  }
  throw Symbols::unsupported_type_error(Value::str("expr in index bound"), t);
}

}  // namespace

// Bounds take their names from the host's own model data.
Value SymbolHost::eval_bound(const Value& expr) { return default_eval_bound(expr, model_data()); }

// The arguments are ignored and the call fails outright, so a caller gets an error and not an
// empty expansion that would look like a loop without iterations.
UnrolledIterators SymbolHost::unroll_iterators(const Value&, const Value&) {
  throw NotImplementedError("iterator expansion is not available");
}

// ---------------------------------------------------------------------------
// Indexes built once

struct Symbols::DeclIndex {
  Value list;  // the declarations list the index was built from
  // Compared with the list's present length, to notice declarations added or removed in place.
  std::size_t size = 0;
  bool usable = true;  // false when a record cannot be indexed (walk instead)
  // The positions under a name are in declaration order, so the first one is the earliest
  // declaration.
  std::unordered_map<Value, std::vector<std::size_t>, ValueHash, ValueEq> by_name;
};

// Maps the members of a set to their positions, so that membership tests on a large set do not
// walk it each time.
struct Symbols::MemberIndex {
  Value members;  // pinned, so its address is not reused while indexed
  std::size_t size = 0;
  // False once a list or dict is met among the members; member_position then compares one by one.
  bool hashable = true;
  // Holds the earliest position of a repeated member: 3, 5, 3 files 3 under position 0.
  std::unordered_map<Value, std::size_t, ValueHash, ValueEq> first;
};

// The same idea for a set of tuples, found by the set's name. It remembers where the members came
// from, so that a change of source makes it stale.
struct Symbols::TupleSetIndex {
  Value data_entry;  // the data entry the members came from (None: declaration)
  bool from_data = false;
  // Filled in when the data entry is a sequence; it reveals an entry that grew or shrank in place.
  std::size_t data_size = 0;
  bool hashable = true;
  std::vector<Value> members;  // each a tuple
  std::unordered_map<Value, std::size_t, ValueHash, ValueEq> first;
};

Symbols::Symbols(SymbolHost& host) : host_(host) {}
// Defined here because destroying the owned indexes needs the complete structs above, which other
// sources see as declarations without a body.
Symbols::~Symbols() = default;

// Reuses the index while the tree holds the same list object with the same length. Renaming a
// record in place changes neither, so the index relies on records keeping their names and places
// once a lookup has been made.
const Symbols::DeclIndex& Symbols::decl_index() {
  const Value& decls = subscript(ast(), "declarations");
  // The test for a sequence comes before items() is called. Declarations that are no sequence are
  // therefore wrapped anew at each call, which costs little as nothing is indexed.
  if (decls_ && decls_->list.same_object(decls) && decls.is_sequence() && decls_->size == decls.items().size())
    return *decls_;
  auto idx = std::make_unique<DeclIndex>();
  idx->list = decls;
  if (!decls.is_sequence()) {
    idx->usable = false;
  } else {
    const auto& items = decls.items();
    idx->size = items.size();
    for (std::size_t k = 0; k < items.size() && idx->usable; ++k) {
      const Value& rec = items[k];
      // One record that is no mapping, or whose name cannot be a key, switches the whole index
      // off; the finders then walk the list, which needs no hashing.
      if (!rec.is_dict()) {
        idx->usable = false;
        break;
      }
      // A record without a name is filed under None.
      Value name = rec.get_or("name", Value());
      if (name.is_list() || name.is_dict()) {
        idx->usable = false;
        break;
      }
      idx->by_name[name].push_back(k);
    }
  }
  decls_ = std::move(idx);
  return *decls_;
}

// The caller must pass a sequence, as member_position does. Indexes are filed by the list's
// address, and a list that changed length since it was indexed is indexed again.
Symbols::MemberIndex& Symbols::member_index(const Value& members) {
  // The first sight of a list creates an empty slot here, which is why the slot itself is tested
  // before its contents.
  auto& slot = member_indexes_[members.identity()];
  if (slot && slot->members.same_object(members) && slot->size == members.items().size()) return *slot;
  slot = std::make_unique<MemberIndex>();
  slot->members = members;
  const auto& items = members.items();
  slot->size = items.size();
  for (std::size_t k = 0; k < items.size(); ++k) {
    // A single member that cannot be hashed empties the index, since a partial one would report
    // the members after it as absent.
    if (items[k].is_list() || items[k].is_dict()) {
      slot->hashable = false;
      slot->first.clear();
      break;
    }
    // emplace leaves a key that is already there alone, which is what keeps the first position of
    // a duplicate.
    slot->first.emplace(items[k], k);
  }
  return *slot;
}

// Gives the position of the first member equal to v. No result means either that v is no member or
// that members is not a sequence. Pass indexed as false for a list built for one call: indexing it
// would keep that list alive in the cache for no later use.
std::optional<std::size_t> Symbols::member_position(const Value& members, const Value& v, bool indexed) {
  if (!members.is_sequence()) return std::nullopt;
  // A list or dict cannot be looked up by hash, so such a value goes to the comparison loop below.
  if (indexed && !v.is_list() && !v.is_dict()) {
    MemberIndex& idx = member_index(members);
    if (idx.hashable) {
      auto it = idx.first.find(v);
      if (it == idx.first.end()) return std::nullopt;
      return it->second;
    }
  }
  const auto& items = members.items();
  for (std::size_t k = 0; k < items.size(); ++k)
    if (items[k] == v) return k;
  return std::nullopt;
}

// Follows Python's `in` for each kind of container: members of a sequence, keys of a mapping,
// substrings of a text. Anything else is a TypeError.
bool Symbols::member_of(const Value& members, const Value& v, bool indexed) {
  if (members.is_sequence()) return member_position(members, v, indexed).has_value();
  if (members.is_dict()) {
    if (v.is_list() || v.is_dict()) throw TypeError(std::string("unhashable type: '") + v.type_name() + "'");
    return members.as_dict().contains(v);
  }
  if (members.is_str()) {
    if (!v.is_str())
      throw TypeError(std::string("'in <string>' requires string as left operand, not ") + v.type_name());
    // A text is searched for a substring, so "bc" counts as a member of "abcd".
    return members.as_str().find(v.as_str()) != std::string::npos;
  }
  throw TypeError(std::string("argument of type '") + members.type_name() + "' is not iterable");
}

// Gives the position of a key among the members of a named set of tuples. inline_tuple_set_value
// uses it to pick the value stored at the same position.
std::optional<std::size_t> Symbols::tuple_set_position(const Value& set_name, const Value& key) {
  // A name that is no text is filed under its repr, because the cache is keyed by strings.
  std::string cache_key = set_name.is_str() ? set_name.as_str() : py_repr(set_name);
  const Value* entry = data_dict().is_dict() ? data_dict().as_dict().find(set_name) : nullptr;
  auto& slot = tuple_set_indexes_[cache_key];
  // The index is kept if the set still comes from the same side, data or declaration, and a data
  // entry is the same object of the same length. One built from a declaration has no further
  // check, so it relies on the declared members staying as they were.
  bool valid = slot && slot->from_data == (entry != nullptr) &&
               (!entry || (slot->data_entry.same_object(*entry) &&
                           (!entry->is_sequence() || slot->data_size == entry->items().size())));
  if (!valid) {
    slot = std::make_unique<TupleSetIndex>();
    slot->from_data = entry != nullptr;
    if (entry) {
      slot->data_entry = *entry;
      if (entry->is_sequence()) slot->data_size = entry->items().size();
    }
    // The index is emptied and rebuilt from the members the helper gives. If they are no sequence
    // the index stays empty and the key is reported as absent.
    Value members = TupleSetHelper::get_tuple_set(set_name, ast(), data_dict());
    if (members.is_sequence()) {
      // A member that is no tuple is wrapped into one, 5 becoming (5,), so that keys and members
      // compare as tuples.
      for (const Value& m : members.items())
        slot->members.push_back(m.is_tuple() ? m : Value::tuple_of({m}));
      for (std::size_t k = 0; k < slot->members.size(); ++k) {
        // Hashing a tuple hashes its items, so a list nested in a member shows itself as a
        // TypeError here. The index is then dropped for the whole set and the comparison loop at
        // the end takes over.
        try {
          slot->first.emplace(slot->members[k], k);
        } catch (const TypeError&) {
          slot->hashable = false;
          slot->first.clear();
          break;
        }
      }
    }
  }
  if (slot->hashable) {
    try {
      auto it = slot->first.find(key);
      if (it == slot->first.end()) return std::nullopt;
      return it->second;
    } catch (const TypeError&) {
      // an unhashable key: compare one by one
    }
  }
  for (std::size_t k = 0; k < slot->members.size(); ++k)
    if (slot->members[k] == key) return k;
  return std::nullopt;
}

// Tells resolve_parameter whether trying a complete tuple as the key is worthwhile. The answer is
// kept per mapping object and worked out again when the number of entries changes, which saves a
// scan of the keys at each lookup. The argument must be a mapping.
bool Symbols::has_tuple_key(const Value& mapping) {
  auto& slot = tuple_key_flags_[mapping.identity()];
  std::size_t size = mapping.as_dict().size();
  if (!slot.mapping.same_object(mapping) || slot.size != size) {
    // Holding the mapping keeps it alive, so its address cannot pass to another mapping while the
    // flag is filed under it.
    slot.mapping = mapping;
    slot.size = size;
    slot.any = false;
    for (const auto& item : mapping.as_dict().items())
      if (item.first.is_tuple()) {
        slot.any = true;
        break;
      }
  }
  return slot.any;
}

// ---------------------------------------------------------------------------
// Evaluation gateway

ExpressionEvaluator& Symbols::evaluator() {
  // Made at the first expression and reused for the later ones.
  if (!evaluator_) evaluator_ = std::make_unique<ExpressionEvaluator>(*this);
  return *evaluator_;
}

LinearForm Symbols::eval_expr(const Value& expr, const Value& env) { return evaluator().eval(expr, env); }

LinearForm Symbols::eval_index_expr(const Value& dim_expr, const Value& env) {
  // Both arguments are checked before the evaluator is reached, so a wrong argument is reported by
  // its name.
  require_dict(dim_expr, "dim_expr");
  require_dict(env, "env");
  return evaluator().eval_index_expr(dim_expr, env);
}

// ---------------------------------------------------------------------------
// Error builders

SemanticError Symbols::not_found_error(const Value& what, const Value& name) {
  return SemanticError("Not found: " + py_str(what) + " '" + py_str(name) + "'");
}

// The message has no "Semantic Error: " prefix of its own: the error's text
// adds it once.
SemanticError Symbols::unsupported_type_error(const Value& context, const Value& typ) {
  return SemanticError("Unsupported " + py_str(context) + " type: " + py_str(typ));
}

SemanticError Symbols::unsupported_operator_error(const Value& context, const Value& op) {
  return SemanticError("Unsupported operator in " + py_str(context) + ": " + py_str(op));
}

// ---------------------------------------------------------------------------
// Declarations

Value Symbols::find_decl(const Value& name, const Value& decl_type) {
  // Returns the first record of that name in declaration order, or None if there is none. A
  // decl_type of None accepts a record of any type, so a name declared twice gives its earlier
  // declaration.
  const DeclIndex& idx = decl_index();
  if (!idx.usable) {
    const Value& decls = idx.list;
    for (const Value& rec : py_iter(decls)) {
      if (!(get(rec, "name") == name)) continue;
      if (decl_type.is_none() || get(rec, "type") == decl_type) return rec;
    }
    return Value();
  }
  // No indexed record has a list or dict as its name, and such a value could not be hashed for the
  // search.
  if (name.is_list() || name.is_dict()) return Value();
  auto it = idx.by_name.find(name);
  if (it == idx.by_name.end()) return Value();
  const auto& items = idx.list.items();
  for (std::size_t k : it->second) {
    const Value& rec = items[k];
    if (decl_type.is_none() || rec.get_or("type", Value()) == decl_type) return rec;
  }
  return Value();
}

// Like find_decl but gives the whole list of matching records, in declaration order, and insists
// on a text as the name. The result is a new list that the caller may change without touching the
// tree.
Value Symbols::find_decls(const Value& name, const Value& decl_type) {
  text_of(name, "name");
  if (!decl_type.is_none()) text_of(decl_type, "decl_type");
  Value out = Value::list();
  // Checked ahead of decl_index(), which subscripts the tree and needs the entry to be there. A
  // tree without declarations gives an empty list, while a tree that is no mapping is an error.
  if (!ast().is_dict() || !ast().has("declarations")) {
    if (!ast().is_dict()) throw AttributeError(std::string("'") + ast().type_name() + "' object has no attribute 'get'");
    return out;
  }
  const DeclIndex& idx = decl_index();
  if (!idx.usable) {
    for (const Value& rec : py_iter(idx.list))
      if (get(rec, "name") == name && (decl_type.is_none() || get(rec, "type") == decl_type))
        out.items().push_back(rec);
    return out;
  }
  auto it = idx.by_name.find(name);
  if (it == idx.by_name.end()) return out;
  for (std::size_t k : it->second) {
    const Value& rec = idx.list.items()[k];
    if (decl_type.is_none() || rec.get_or("type", Value()) == decl_type) out.items().push_back(rec);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lookup chain

LookupResult Symbols::lookup_var_or_param(const Value& name, const Value& indices, const Value& env) {
  return resolve_param_value(name, indices, env);
}

// The order decides which meaning wins when a name has several: loop binding, column, data, inline
// declaration. The leading flag of the result is true when the value is a column name and false
// when it is a value to use directly.
LookupResult Symbols::resolve_param_value(const Value& name, const Value& indices, const Value& env_in) {
  const std::string& nm = text_of(name, "name");
  require_list_or_none(indices, "indices");
  require_dict_or_none(env_in, "env");
  Value env = env_in.is_none() ? Value::dict() : env_in;

  if (indices.is_none()) {
    // A loop variable hides a column or data entry of the same name, and its value is returned as
    // bound, without conversion. With indices the name means an array, so the environment is not
    // asked for it.
    if (const Value* bound = env.as_dict().find(name)) return {false, *bound, false};
  }
  // Kept outside the try blocks below, so that an index outside the declared domain reaches the
  // caller. Inside them it would be swallowed and the name looked up as a parameter.
  if (std::optional<LookupResult> var = resolve_variable(name, indices)) return *var;
  // The data first, then the inline declarations (one over a set of tuples
  // included); a name neither gives is an error.
  try {
    // A SemanticError is the signal for "not here". Other errors, such as a RecursionError, are
    // not caught and leave the chain.
    return resolve_parameter(name, indices, env);
  } catch (const SemanticError&) {
  }
  try {
    return resolve_ast_parameter(name, indices);
  } catch (const SemanticError&) {
  }
  std::string message = "Parameter or variable '" + nm + "' with indices " + py_repr(indices) + " not found in environment.";
  LogSink& log = host_.sparse_log();
  // quiet_misses silences the log line and nothing else; the error is thrown either way.
  if (!quiet_misses && log.enabled(kError)) log.log(kError, "[resolve_param_value] SemanticError: " + message);
  throw SemanticError(message);
}

// ---------------------------------------------------------------------------
// Inline parameters

std::optional<Value> Symbols::inline_tuple_set_value(const Value& decl, const Value& key) {
  // Reads a parameter declared over one set of tuples. With the members (1, 2) and (3, 4) and the
  // values 10 and 20, the key (3, 4) has position 1 and gives 20. An empty result lets the caller
  // go on and read the value level by level.
  if (!key.is_tuple()) return std::nullopt;
  Value dims = decl.get_or("dimensions", Value());
  if (!dims.is_sequence() || dims.items().size() != 1) return std::nullopt;
  const Value& dim = dims.items()[0];
  if (!type_is(dim, "named_set_dimension")) return std::nullopt;
  const Value* value = decl.get("value");
  if (!value || !value->is_list()) return std::nullopt;
  std::optional<std::size_t> pos = tuple_set_position(dim.get_or("name", Value()), key);
  // The value list may be shorter than the set, so the position is checked against it as well.
  if (!pos || *pos >= value->items().size()) return std::nullopt;
  const Value& v = value->items()[*pos];
  if (!v.is_number()) return std::nullopt;
  return number_read(v);
}

// Searches the records of that name for a number written in the model itself. Records that do not
// fit the indices are passed over, and the SemanticError at the end comes when none gave a number.
LookupResult Symbols::resolve_ast_parameter(const Value& name, const Value& indices) {
  const std::string& nm = text_of(name, "name");
  require_list_or_none(indices, "indices");
  if (!ast().is_dict()) throw AttributeError(std::string("'") + ast().type_name() + "' object has no attribute 'get'");
  if (ast().has("declarations")) {
    Value records = find_decls(name);
    for (const Value& rec : records.items()) {
      Value t = rec.get_or("type", Value());
      if (text_is(t, "parameter_inline")) {
        const Value& v = subscript(rec, "value");
        // A plain inline parameter answers whatever the indices are. An int stays exact, and
        // anything else must convert to a float.
        return {false, v.is_int() ? v : Value::real(py_float(v)), false};
      }
      if (indices.is_none() || !text_is(t, "parameter_inline_indexed")) continue;
      try {
        const auto& idx = indices.items();
        // No loop bindings are passed on here, so a name inside an index text can take its value
        // from the data alone.
        Value empty_env = Value::dict();
        // A parameter over one set of tuples stores one value per member, in
        // member order: the tuple key is found among the members.
        if (idx.size() == 1) {
          Value key = eval_index(idx[0], empty_env);
          if (std::optional<Value> v = inline_tuple_set_value(rec, key)) return {false, *v, false};
        }
        // Descends one level per index. For a value [[1, 2], [3, 4]] over two ranges from 1, the
        // indices 2 and 1 give the places 1 and 0: first the row [3, 4], then 3.
        Value cur = subscript(rec, "value");
        for (std::size_t k = 0; k < idx.size(); ++k) {
          Value ie = eval_index(idx[k], Value::dict());
          if (cur.is_list()) {
            // A list level is read through the declared start or set of dimension k, whereas other
            // levels take the index value itself as key or position.
            cur = position_of(cur, list_place_of(rec, k, ie));
          } else {
            cur = subscript_value(cur, ie);
          }
        }
        // With fewer indices than levels a list or mapping is left over; it is no number, so the
        // search goes on with the next record.
        if (cur.is_number()) return {false, number_read(cur), false};
      } catch (const KeyError&) {
        // this record has no entry at these indices
      } catch (const IndexError&) {
        // nor at these positions
      } catch (const TypeError&) {
        // nor a level that these index values can read
      }
    }
  }
  throw SemanticError("AST parameter '" + nm + "' with indices " + py_repr(indices) + " not found.");
}

// ---------------------------------------------------------------------------
// Decision variables

std::optional<std::string> Symbols::symbolic_column_match(const std::string& name, const std::string& candidate) {
  // Finds a column whose name has parentheses among its indices by comparing without them: the
  // candidate x_1_2 matches a column x_(1)_2. Returns the column's real spelling, or nothing.
  const std::string prefix = name + "_";
  // One index of stripped names per array, extended at each call and not rebuilt. This relies on
  // columns being appended and keeping their positions and names.
  PrefixColumns& own = prefix_columns_[name];
  // Only names with parentheses are kept: a name without any is its own
  // stripped form, found by the column lookup itself.
  for (std::size_t n = host_.column_count(); own.scanned < n; ++own.scanned) {
    const std::string& key = host_.column_name(own.scanned);
    // The parentheses are looked for after the prefix, so those in the array's own name do not
    // count.
    if (key.compare(0, prefix.size(), prefix) == 0 &&
        key.find_first_of("()", prefix.size()) != std::string::npos)
      own.stripped[without_parens(key)].push_back(own.scanned);
  }
  // The first column, by position, whose name without parentheses is the
  // candidate's without them.
  const std::string wanted = without_parens(candidate);
  std::optional<std::size_t> first;
  // Positions were added in rising order, so the front one is the lowest.
  if (const auto it = own.stripped.find(wanted); it != own.stripped.end()) first = it->second.front();
  // A column without parentheses is not in the index and is asked for directly. It wins when it
  // stands earlier: with x_1_2 at position 4 and x_(1)_2 at position 7, the answer is x_1_2.
  if (wanted.compare(0, prefix.size(), prefix) == 0)
    if (const std::int64_t* plain = host_.column_index(wanted))
      if (!first || static_cast<std::size_t>(*plain) < *first) first = static_cast<std::size_t>(*plain);
  if (!first) return std::nullopt;
  return host_.column_name(*first);
}

// Has three outcomes: a result with the column's name, nothing when the name has no such column,
// or a SemanticError when the variable is declared and an index lies outside its domain. The
// domain is read after the spellings have failed, so a lookup that finds its column does not pay
// for it.
std::optional<LookupResult> Symbols::resolve_variable(const Value& name, const Value& indices) {
  const std::string& nm = text_of(name, "name");
  require_list_or_none(indices, "indices");
  bool debug = debug_enabled();
  if (indices.is_none()) {
    // Without indices the column must carry exactly the variable's name.
    if (host_.column_index(nm)) {
      if (debug) this->debug(kResolveVariable + "Found scalar variable: " + nm);
      return LookupResult{true, name, false};
    }
    if (debug) this->debug(kResolveVariable + "Scalar variable not found: " + nm);
    return std::nullopt;
  }
  std::vector<Value> norm;
  norm.reserve(indices.items().size());
  for (const Value& v : indices.items()) {
    norm.push_back(column_index_value(v));
  }
  // An element spelled with its indices in brackets (two elements of its
  // array share the name_i_j spelling) is found by that spelling first.
  if (host_.may_have_bracketed_column()) {
    const std::string bracketed = bracketed_column(nm, norm);
    if (host_.column_index(bracketed)) return LookupResult{true, Value::str(bracketed), false};
  }
  // Builds the usual spelling: x with the indices 1 and 2.0 becomes x_1_2.
  std::string candidate = nm + "_";
  for (std::size_t k = 0; k < norm.size(); ++k) {
    if (k) candidate += '_';
    column_index_into(candidate, norm[k]);
  }
  if (debug)
    this->debug(kResolveVariable + "Trying indexed variable: " + candidate + " (indices=" + py_repr(Value::list(norm)) + ")");
  if (host_.column_index(candidate)) {
    if (debug) this->debug(kResolveVariable + "Found indexed variable: " + candidate);
    return LookupResult{true, Value::str(candidate), false};
  }
  if (std::optional<std::string> key = symbolic_column_match(nm, candidate)) {
    if (debug) this->debug(kResolveVariable + "Found symbolic indexed variable: " + *key);
    return LookupResult{true, Value::str(*key), false};
  }

  // Domain check of an indexed decision variable: an index outside the
  // declared domain is a SemanticError; a domain that cannot be read is an
  // error too, never a check passed over.
  {
    Value decl = find_decl(name);
    if (type_is(decl, "dvar_indexed")) {
      Value dims = decl.get_or("dimensions", Value::list());
      // A different number of indices skips the domain check, and the name then counts as not
      // found.
      if (py_len(dims) == norm.size()) {
        // Complaints are gathered for the indices together, so that one message can name several
        // that are wrong.
        std::vector<std::string> details;
        // Both ends belong to the range. The indices were normalized above, so 2.0 arrives as the
        // int 2, while 2.5 or a text is outside any range.
        auto check_range = [&](const Value& v, std::int64_t s, std::int64_t e) {
          if (!v.is_int() || v.as_int() < s || v.as_int() > e)
            details.push_back(py_str(v) + " not in [" + std::to_string(s) + ".." + std::to_string(e) + "]");
        };
        std::vector<Value> dim_items = py_iter(dims);
        for (std::size_t k = 0; k < norm.size(); ++k) {
          const Value& dim = dim_items[k];
          const Value& v = norm[k];
          Value kind = get(dim, "type");
          if (text_is(kind, "range_index")) {
            std::int64_t s = py_int(host_.eval_bound(subscript(dim, "start")));
            std::int64_t e = py_int(host_.eval_bound(subscript(dim, "end")));
            check_range(v, s, e);
          } else if (text_is(kind, "named_range_dimension")) {
            Value rname = get(dim, "name");
            // An inline range declaration is preferred; the data is asked when there is none.
            Value rdecl = find_decl(rname, Value::str("range_declaration_inline"));
            if (rdecl.is_dict()) {
              std::int64_t s = py_int(host_.eval_bound(subscript(rdecl, "start")));
              std::int64_t e = py_int(host_.eval_bound(subscript(rdecl, "end")));
              check_range(v, s, e);
            } else if (const Value* rdata = data_dict().as_dict().find(rname);
                       rdata && rdata->is_dict() && text_is(rdata->get_or("type", Value()), "range_data")) {
              // An external range is checked against its data.
              check_range(v, py_int(subscript(*rdata, "start")), py_int(subscript(*rdata, "end")));
            }
          } else if (text_is(kind, "named_set_dimension")) {
            Value sname = get(dim, "name");
            Value members;
            bool have = false;
            bool stable = true;  // members held by the data or the model (worth an index)
            // Data for the set is preferred to its declaration, as in list_members_of.
            if (const Value* sdata = data_dict().as_dict().find(sname)) {
              members = *sdata;
              // A set given as a mapping has its members under "elements"; without that entry the
              // keys of the mapping serve as the members.
              if (members.is_dict())
                if (const Value* el = members.get("elements")) members = *el;
              have = !members.is_none();
            } else {
              Value sdecl = find_decl(sname);
              Value skind = sdecl.is_dict() ? sdecl.get_or("type", Value()) : Value();
              if (text_is(skind, "typed_set")) {
                // A typed set declared without members counts as empty, so any index is outside
                // it. The empty list made for this is new at each call and so not worth an index.
                Value val = sdecl.get_or("value", Value());
                members = val.truthy() ? val : Value::list();
                stable = val.truthy();
                have = true;
              } else if (text_is(skind, "set_of_tuples") || text_is(skind, "set_of_tuples_external")) {
                Value val = sdecl.get_or("value", Value());
                if (val.truthy()) {
                  // The declared records are turned into tuples so that they compare with a tuple
                  // index. That list is new at each call, hence the comparison one by one.
                  std::vector<Value> tuples;
                  for (const Value& rec : py_iter(val)) tuples.push_back(Value::tuple(py_iter(subscript(rec, "elements"))));
                  members = Value::list(std::move(tuples));
                  stable = false;
                  have = true;
                }
              }
            }
            if (have && !member_of(members, v, stable)) details.push_back(py_str(v) + " not in " + py_str(sname));
          }
        }
        if (!details.empty()) {
          // A variable spelled apart from another's columns (x#) is named as the model names it.
          const std::string shown = !nm.empty() && nm.back() == '#' ? nm.substr(0, nm.size() - 1) : nm;
          std::string message = "Index " + py_repr(Value::list(norm)) + " for '" + shown + "' is out of declared domain (";
          for (std::size_t k = 0; k < details.size(); ++k) message += (k ? "; " : "") + details[k];
          message += ")";
          if (debug) this->debug(kResolveVariable + message);
          throw SemanticError(message);
        }
      }
    }
  }
  if (debug) this->debug(kResolveVariable + "Indexed variable not found: " + candidate + " (indices=" + py_repr(indices) + ")");
  // No column has this name and the domain check raised no objection, so the caller may try the
  // name as a parameter.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Column-name matching

Value Symbols::multi_indexed_var_name(const Value& expr, const Value& env, bool use_evaluator) {
  // A plain name needs no search. For an indexed one, the index values are worked out first, then
  // several spellings are tried in a fixed order, and the first that exists as a column or data
  // entry is returned.
  if (!text_is(subscript(expr, "type"), "indexed_name")) return subscript(expr, "name");
  const Value& base_v = subscript(expr, "name");
  const std::string& base = text_of(base_v, "name");
  Value dims = expr.get_or("dimensions", Value::list());
  std::vector<Value> values;
  for (const Value& dim : py_iter(dims)) {
    if (!dim.is_dict()) throw TypeError(std::string("'") + dim.type_name() + "' object is not subscriptable");
    Value v;
    // A literal is read straight from its node, without the evaluator and whatever use_evaluator
    // says.
    if (text_is(subscript(dim, "type"), "number_literal_index")) {
      v = subscript(dim, "value");
    } else if (use_evaluator) {
      v = eval_index_expr(dim, env).value;
    } else {
      // Without the evaluator a dimension is taken as a plain name and looked up among the loop
      // bindings.
      v = get(env, dim.get_or("name", Value()));
    }
    // A pair whose first item is a mapping carries the index value as its second item, so that
    // item replaces the pair.
    if (v.is_tuple() && v.items().size() == 2 && v.items()[0].is_dict()) v = v.items()[1];
    values.push_back(std::move(v));
  }
  // A candidate counts if it is a column or, failing that, a text key of the data.
  auto present = [&](const std::string& c) {
    return host_.column_index(c) != nullptr || (data_dict().is_dict() && data_dict().as_dict().find(std::string_view(c)));
  };
  // Whole-number indices of an array with a position grid: the candidates
  // below, tried in their order, without searching the column index for the
  // bracketed spelling where no column name holds a bracket.
  if (!values.empty() && !host_.may_have_bracketed_column() && base.find('[') == std::string::npos &&
      std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_int(); })) {
    const std::string bracketed = base + "[" + py_repr(Value::tuple(values)) + "]";
    // The bracketed spelling comes first in the general search, and the data may hold it even if
    // no column does. The shortcut is therefore taken when the data has no such entry; otherwise
    // it could give a different answer.
    if (!(data_dict().is_dict() && data_dict().as_dict().find(std::string_view(bracketed)))) {
      std::vector<std::int64_t> at;
      std::string spelled = base;
      for (const Value& v : values) {
        at.push_back(v.as_int());
        spelled += '_';
        spelled += std::to_string(v.as_int());
      }
      // The grid is asked with the numbers and with the spelled name, x_1_2 for x at 1 and 2. If
      // it has no such column the general search below decides.
      if (host_.grid_column(base, at, spelled)) return Value::str(std::move(spelled));
    }
  }
  std::vector<std::string> candidates;
  // A single index that is itself a tuple is first spelled as that tuple, x[(1, 2)], and then as a
  // tuple holding it, x[((1, 2),)].
  if (values.size() == 1 && values[0].is_tuple()) candidates.push_back(base + "[" + py_repr(values[0]) + "]");
  candidates.push_back(base + "[" + py_repr(Value::tuple(values)) + "]");
  if (values.size() == 1) candidates.push_back(base + "_" + py_str(values[0]));
  if (values.size() > 1) candidates.push_back(base + "_" + joined_str(values, "_"));
  // A base that already carries indices is flattened: x[1,2] becomes x_1_2 before the further
  // indices are added.
  if (base.find('[') != std::string::npos && base.find(']') != std::string::npos) {
    std::string cleaned;
    for (char ch : base) {
      if (ch == '[' || ch == ',') cleaned += '_';
      else if (ch != ']' && ch != '(' && ch != ')' && ch != ' ') cleaned += ch;
    }
    candidates.push_back(cleaned + "_" + joined_str(values, "_"));
  }
  // Whole float indices as the declarations spell them (2.0 as 2, 1e20 with
  // all its digits).
  if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_float(); })) {
    std::string spelled = base;
    for (const Value& v : values) {
      spelled += '_';
      if (v.is_float()) column_index_into(spelled, v);
      else py_str_into(spelled, v);
    }
    // When the float spelling equals one already listed it is left out, since looking it up twice
    // cannot change the answer.
    if (std::find(candidates.begin(), candidates.end(), spelled) == candidates.end()) candidates.push_back(spelled);
  }
  // The first spelling present wins, so the order in which the candidates were added is part of
  // the result.
  for (const std::string& c : candidates)
    if (present(c)) return Value::str(c);
  // No spelling exists: the bare array name is returned and not an error, so a caller must be
  // ready for a name without its indices.
  return base_v;
}

// ---------------------------------------------------------------------------
// Parameters from the data

// The first index of a dimension of a parameter held as a list. A bound that
// cannot be read is an error: reading the list from 1 instead would take
// the wrong entries.
std::int64_t Symbols::list_start(const Value& name, std::size_t dim_pos) {
  return list_start_of(find_decl(name), dim_pos);
}

std::int64_t Symbols::list_start_of(const Value& decl, std::size_t dim_pos) {
  {
    // Without a declaration, or with fewer dimensions than dim_pos asks for, the list counts from
    // 1, so index 1 reads its first item.
    if (!decl.truthy()) return 1;
    Value dims = get(decl, "dimensions");
    if (!dims.truthy() || py_len(dims) <= dim_pos) return 1;
    Value dim = py_iter(dims)[dim_pos];
    Value kind = get(dim, "type");
    if (text_is(kind, "range_index")) {
      const Value& start = subscript(dim, "start");
      return whole_range_end(host_.eval_bound(start), start);
    }
    if (text_is(kind, "named_range_dimension")) {
      Value rname = get(dim, "name");
      // As in the domain check of resolve_variable, an inline declaration of the range is
      // preferred to its data.
      Value rdecl = find_decl(rname, Value::str("range_declaration_inline"));
      if (rdecl.truthy()) {
        const Value& start = subscript(rdecl, "start");
        return whole_range_end(host_.eval_bound(start), start);
      }
      // An external range starts where its data says.
      if (const Value* rdata = data_dict().as_dict().find(rname);
          rdata && rdata->is_dict() && text_is(rdata->get_or("type", Value()), "range_data"))
        return py_int(subscript(*rdata, "start"));
    }
  }
  // Other kinds of dimension, a named set among them, start at 1.
  return 1;
}

// The position in a list level of dimension `dim_pos` of `decl` of the index
// `at`: along a range from its declared start, among a set's members in
// their order. An index outside the range or the set reads no position (an
// index below the start is never a position counted from the end, nor one
// past 64 bits a position at all); an index that is no integer reads none
// along a range.
std::int64_t Symbols::list_place_of(const Value& decl, std::size_t dim_pos, const Value& at) {
  // A named set is tried first, and there the index is looked up by value: among the members "a"
  // and "b", the index "b" has place 1. A number is treated the same way, so with the members 10
  // and 20 the index 20 has place 1 too.
  if (const Value members = list_members_of(decl, dim_pos); members.is_list()) {
    std::optional<std::size_t> pos = member_position(members, at);
    if (!pos) throw IndexError("list index out of range");
    return static_cast<std::int64_t>(*pos);
  }
  // The IndexError tells resolve_ast_parameter that the record has no entry here, and it moves on
  // to the next one.
  if (!at.is_int() && !at.is_bool()) throw IndexError("list index is not an integer");
  std::int64_t pos = 0;
  // With a range that starts at 5, the index 7 has place 2. The checked subtraction matters for
  // extreme values, where a plain one would overflow, which is undefined for signed integers.
  if (__builtin_sub_overflow(at.as_int(), list_start_of(decl, dim_pos), &pos) || pos < 0)
    throw IndexError("list index out of range");
  return pos;
}

// The members of dimension `dim_pos` of `decl` where it is a named set whose
// members the data or the model gives; None otherwise.
Value Symbols::list_members_of(const Value& decl, std::size_t dim_pos) {
  // The tests below answer None instead of failing, so that list_place_of can fall back to reading
  // the dimension as a range.
  if (!decl.is_dict()) return Value();
  const Value* dims = decl.get("dimensions");
  if (!dims || !dims->is_sequence() || dims->items().size() <= dim_pos) return Value();
  const Value& dim = dims->items()[dim_pos];
  if (!type_is(dim, "named_set_dimension")) return Value();
  const Value sname = dim.get_or("name", Value());
  Value members;
  // Members in the data hide the declared ones even if they turn out not to be a list, in which
  // case the answer is None.
  if (const Value* held = data_dict().as_dict().find(sname)) {
    members = *held;
    if (members.is_dict()) members = members.get_or("elements", Value());
  } else {
    const Value sdecl = find_decl(sname);
    if (type_is(sdecl, "typed_set") || type_is(sdecl, "set_declaration")) members = sdecl.get_or("value", Value());
  }
  // Places are counted along a list, so members in another form, such as a mapping or a text, are
  // not used.
  return members.is_list() ? members : Value();
}

namespace {

// Numbers are not accepted as keys. Otherwise a plain list such as [1, 2, 3, 4] would be taken for
// the pairs 1: 2 and 3: 4 instead of four values read by position.
bool flat_key_ok(const Value& k) { return k.is_str() || k.is_tuple() || k.is_list(); }
bool flat_value_ok(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }
// A list cannot be a mapping key, so it becomes a tuple; ["a", "b"] is stored under ("a", "b").
// Items nested deeper are left as they are.
Value flat_key(const Value& k) { return k.is_sequence() ? Value::tuple(k.items()) : k; }

// The flat key/value list or list of pairs as a mapping; None when the list
// has neither form. Throws when a key cannot serve as a mapping key.
Value rewrite_flat_list(const Value& list) {
  // Both ["a", 1, "b", 2] and [["a", 1], ["b", 2]] become a mapping from "a" to 1 and from "b" to
  // 2.
  const auto& items = list.items();
  if (!items.empty() && items.size() % 2 == 0) {
    bool ok = true;
    // An even number of pairs gets this far too, but its second item is a list and not a number,
    // so the flat form is ruled out and the pairs are tried below.
    for (std::size_t k = 0; k < items.size() && ok; k += 2)
      ok = flat_key_ok(items[k]) && flat_value_ok(items[k + 1]);
    if (ok) {
      Value d = Value::dict();
      for (std::size_t k = 0; k < items.size(); k += 2) d.as_dict().set(flat_key(items[k]), items[k + 1]);
      return d;
    }
  }
  for (const Value& m : items)
    if (!m.is_sequence() || m.items().size() != 2) return Value();
  for (const Value& m : items)
    if (!flat_key_ok(m.items()[0]) || !flat_value_ok(m.items()[1])) return Value();
  // An empty list has nothing that fails the checks above, so it becomes an empty mapping.
  Value d = Value::dict();
  for (const Value& m : items) d.as_dict().set(flat_key(m.items()[0]), m.items()[1]);
  return d;
}

}  // namespace

// Looks the name up in the data, by a complete tuple key first and then level by level. Whatever
// goes wrong on the way in the data's shape ends as one SemanticError, which sends
// resolve_param_value on to the inline declarations.
LookupResult Symbols::resolve_parameter(const Value& name, const Value& indices, const Value& env) {
  const std::string& nm = text_of(name, "name");
  require_list_or_none(indices, "indices");
  require_dict(env, "env");
  // Taken by reference because a converted list is written back into it.
  Value& data = data_dict();
  bool debug = debug_enabled();

  Value candidate;
  // An entry under the name with __map added is preferred to the entry under the plain name.
  if (const Value* m = data.as_dict().find(std::string_view(nm + "__map"))) candidate = *m;
  else if (const Value* p = data.as_dict().find(name)) candidate = *p;

  if (candidate.is_list() && !indices.is_none()) {
    try {
      Value rewritten = rewrite_flat_list(candidate);
      if (rewritten.is_dict()) {
        // Stores the converted form in the shared data, so the next lookup meets a mapping and
        // skips the conversion. Other readers of this entry see the mapping from then on.
        data.as_dict().set(name, rewritten);
        if (debug) this->debug(kResolveParameter + "Converted flat KV list to dict for param '" + nm + "': " + py_str(rewritten));
        candidate = rewritten;
      }
    } catch (const TypeError&) {
      // a key that cannot serve as a mapping key: the list stays as given
    }
  }
  if (debug)
    this->debug(kResolveParameter + "Lookup param: " + nm + ", indices=" + py_str(indices) + ", val=" + py_str(candidate) +
                ", env=" + py_str(env));

  // Wraps a value as a result, with numbers passed through number_read. An empty answer means a
  // value of none of these kinds, None for example.
  auto found_value = [&](const Value& v) -> std::optional<LookupResult> {
    if (v.is_number()) {
      if (debug) this->debug(kResolveParameter + "Found numeric param: " + py_str(v));
      return LookupResult{false, number_read(v), false};
    }
    if (v.is_str()) {
      if (debug) this->debug(kResolveParameter + "Found scalar indexed param: " + py_repr(v));
      return LookupResult{false, v, false};
    }
    if (v.is_dict()) {
      if (debug) this->debug(kResolveParameter + "Found dict param: " + py_str(v));
      return LookupResult{false, v, false};
    }
    if (v.is_sequence()) {
      if (debug) this->debug(kResolveParameter + "Found list/tuple param: " + py_str(v));
      return LookupResult{false, v, false};
    }
    return std::nullopt;
  };

  // Without indices a text, bool or number is an answer. A list or mapping is not, and the lookup
  // ends in the error at the bottom.
  if (indices.is_none()) {
    if (candidate.is_str() || candidate.is_bool()) {
      if (debug) this->debug(kResolveParameter + "Found scalar non-numeric param: " + py_repr(candidate));
      return {false, candidate, false};
    }
    if (candidate.is_int() || candidate.is_float()) {
      if (debug) this->debug(kResolveParameter + "Found scalar param: " + py_str(candidate));
      return {false, number_read(candidate), false};
    }
  } else if (!candidate.is_none()) {
    // The data has no entry at these indices: a missing key, a position
    // outside the list, an index that is no position, or a value that takes
    // no index. The model's inline declarations are asked next.
    auto no_entry = [&](const PyLikeError& e) {
      if (debug) this->debug(kResolveParameter + "Exception during lookup: " + e.what());
    };
    try {
      const auto& idx = indices.items();
      // A complete tuple key first, when the mapping has tuple keys.
      if (candidate.is_dict()) {
        if (has_tuple_key(candidate)) {
          // The index values as given first: a member such as "1" or "n" is
          // a text, not an index text to read again as a number or a name.
          Value given = idx.size() == 1 && idx[0].is_tuple() ? idx[0] : Value::tuple(idx);
          if (const Value* v = candidate.as_dict().find(given)) {
            if (std::optional<LookupResult> r = found_value(*v)) return *r;
            // The key exists but its value is of no usual kind; it is returned as it stands, since
            // an entry that is present is not a miss.
            return {false, *v, false};
          }
          // Then the evaluated index values: with i bound to 3, the indices "i" and 4 make the key
          // (3, 4).
          std::vector<Value> evaluated;
          evaluated.reserve(idx.size());
          for (const Value& i : idx) evaluated.push_back(eval_index(i, env));
          // A single index that is already a tuple is the key itself, so the indices [(1, 2)] and
          // [1, 2] read the same entry.
          Value key = evaluated.size() == 1 && evaluated[0].is_tuple() ? evaluated[0] : Value::tuple(evaluated);
          if (const Value* v = candidate.as_dict().find(key)) {
            if (std::optional<LookupResult> r = found_value(*v)) return *r;
            return {false, *v, false};
          }
        }
      }
      // The walk starts again from the whole entry, one index per level, which also serves
      // mappings nested in mappings or lists.
      Value v = candidate;
      for (std::size_t i = 0; i < idx.size(); ++i) {
        // A text that is a key at this level is used as written, before eval_index could turn "1"
        // into the number 1 or a name into its value.
        if (v.is_dict() && idx[i].is_str()) {
          if (const Value* exact = v.as_dict().find(idx[i])) {
            v = *exact;
            continue;
          }
        }
        Value idx_eval = eval_index(idx[i], env);
        if (debug)
          this->debug(kResolveParameter + "Index eval: idx=" + py_str(idx[i]) + ", idx_eval=" + py_str(idx_eval) +
                      ", v=" + py_str(v) + ", env=" + py_str(env));
        if (v.is_dict()) {
          if (debug) {
            Value keys = Value::list();
            for (const auto& item : v.as_dict().items()) keys.items().push_back(item.first);
            this->debug(kResolveParameter + "Dict lookup: v[" + py_str(idx_eval) + "] (keys=" + py_str(keys) + ")");
          }
          const Value* next = v.as_dict().find(idx_eval);
          if (!next) throw KeyError(idx_eval);
          v = *next;
          continue;
        }
        // Done after the mapping case, so a mapping is searched with the evaluated index itself,
        // while a position may be given as 2.0.
        idx_eval = integral_float_as_int(idx_eval);
        if (!idx_eval.is_int() && !idx_eval.is_bool()) {
          if (debug)
            this->debug(kResolveParameter + "Non-int index: idx_eval=" + py_str(idx_eval) + " (type=" + type_repr(idx_eval) + ")");
          // Caught below like a missing key, so an index without a whole number leads to the
          // inline declarations and not straight to the caller.
          throw ValueError("Index '" + py_str(idx[i]) + "' could not be resolved to int (got " + py_repr(idx_eval) +
                           ") for param '" + nm + "' with env=" + py_str(env));
        }
        std::int64_t k = idx_eval.as_int();
        if (v.is_list()) {
          // The start is that of dimension i in the declaration of the name, so the i-th index is
          // taken to belong to the i-th declared dimension.
          std::int64_t s = list_start(name, i);
          // An index below the dimension's start is outside the data, never
          // a position counted from the end of the list; one 2^63 or more
          // past the start is outside it too.
          const std::int64_t offset = whole_place(s, v.items().size(), k);
          if (debug)
            this->debug(kResolveParameter + "List lookup with start=" + std::to_string(s) + ": v[" + std::to_string(offset) +
                        "] (len=" + std::to_string(v.items().size()) + ")");
          v = position_of(v, offset);
        } else {
          if (debug)
            this->debug(kResolveParameter + "List/dict lookup: v[" + py_str(idx_eval) + "] (type=" + type_repr(v) + ")");
          // A tuple or text is read by its plain position from 0, without regard to a declared
          // start.
          v = position_of(v, k);
        }
      }
      if (std::optional<LookupResult> r = found_value(v)) return *r;
    } catch (const KeyError& e) {
      no_entry(e);
    } catch (const IndexError& e) {
      no_entry(e);
    } catch (const ValueError& e) {
      no_entry(e);
    } catch (const TypeError& e) {
      no_entry(e);
    }
  }
  if (debug) this->debug(kResolveParameter + "Param not found: " + nm + ", indices=" + py_str(indices));
  // Reached after a miss of any kind above; resolve_param_value catches this error to try the
  // inline declarations.
  throw SemanticError("Parameter or variable '" + nm + "' with indices " + py_repr(indices) + " not found in environment.");
}

// ---------------------------------------------------------------------------
// Index texts

Value Symbols::eval_index(const Value& idx, const Value& env) {
  // Turns an index text into a value in steps, from a plain name through a literal and arithmetic
  // to a whole number, and gives the text itself back when no step fits. An index that is no text
  // is returned unchanged.
  require_dict(env, "env");
  if (!idx.is_str()) return idx;
  const std::string& text = idx.as_str();
  // Fast path for the most common index text, a plain name (a set element
  // or a loop variable): its numeric value, else the text itself; the same
  // answer the literal parse and the arithmetic give, without parsing twice.
  if (is_plain_identifier(text)) {
    // A loop variable hides a data entry of the same name.
    const Value* v = env.as_dict().find(std::string_view(text));
    if (!v && data_dict().is_dict()) v = data_dict().as_dict().find(std::string_view(text));
    if (v && v->is_bool()) return Value::integer(v->as_bool() ? 1 : 0);
    if (v && (v->is_int() || v->is_float())) return integral_float_as_int(*v);
    // A name that is unknown or bound to something other than a number stands for itself: "n"
    // stays "n" if the data holds a list under n, since it may be the name of a set member.
    return idx;
  }
  // Literals come before arithmetic, so a text such as "(1, 2)" becomes a tuple that can serve as
  // a key.
  if (std::optional<Value> lit = literal_eval_text(text)) return *lit;
  try {
    Value& data = data_dict();
    // With n = 4 the text "n + 1" gives 5. Names are taken from the loop bindings first and then
    // from the data, as in the fast path.
    Value r = safe_eval_arith(text, [&](const std::string& n) -> const Value* {
      if (const Value* v = env.as_dict().find(std::string_view(n))) return v;
      return data.is_dict() ? data.as_dict().find(std::string_view(n)) : nullptr;
    });
    // A whole float result is made an int, so 2.0 finds the same position or column as 2.
    return integral_float_as_int(r);
  } catch (const ValueError&) {
    // not index arithmetic (a member's name, for one): read on below
  } catch (const TypeError&) {
    // a value that is no number in the arithmetic: likewise
  } catch (const ZeroDivisionError&) {
    // a zero divisor: the text is no index value either
  }
  if (std::optional<std::int64_t> n = parse_py_int(text)) return Value::integer(*n);
  // Nothing could read the text as a value, so it is used as it is.
  return idx;
}

// ---------------------------------------------------------------------------
// Tuple fields

Value Symbols::resolve_tuple_field(const Value& tuple_type, const Value& field, const Value& tuple_val) const {
  // A field's position in the type's field list is its position in the tuple: for a type with the
  // fields a and b, the field b of (3, 7) is 7. A value held as a mapping is read by the field's
  // name instead.
  const std::optional<Value>& registry = host_.tuple_type_registry();
  if (!registry) throw AttributeError("'SciPyCSCCodeGenerator' object has no attribute 'tuple_types'");
  const Value* fields = registry->is_dict() && !tuple_type.is_list() && !tuple_type.is_dict()
                            ? registry->as_dict().find(tuple_type)
                            : nullptr;
  // A type that is not registered gives None and no error.
  if (!fields) return Value();
  std::size_t pos = 0;
  for (const Value& rec : py_iter(*fields)) {
    if (subscript(rec, "name") == field) {
      // A tuple with fewer items than its type has fields raises an IndexError from position_of.
      if (tuple_val.is_tuple()) return position_of(tuple_val, static_cast<std::int64_t>(pos));
      if (tuple_val.is_dict() && !field.is_list() && !field.is_dict())
        if (const Value* v = tuple_val.as_dict().find(field)) return *v;
      return Value();
    }
    ++pos;
  }
  return Value();
}

namespace {
// Turns sequences into tuples at each level, so [1, [2, 3]] becomes (1, (2, 3)) and no list is
// left to prevent its use as a mapping key. Mappings and plain values pass through unchanged.
Value normalize_index_at(const Value& idx, int depth) {
  if (depth > kMaxEvalDepth) throw RecursionError("maximum recursion depth exceeded while normalizing an index");
  if (!idx.is_sequence()) return idx;
  std::vector<Value> out;
  out.reserve(idx.items().size());
  for (const Value& x : idx.items()) out.push_back(normalize_index_at(x, depth + 1));
  return Value::tuple(std::move(out));
}
}  // namespace

Value Symbols::normalize_index(const Value& idx) { return normalize_index_at(idx, 0); }

// Gives the column of a name that carries a tuple in brackets, whatever the spacing inside. The
// tuple is parsed and printed again, so x[(1,2)] is looked up as x[(1, 2)].
std::optional<std::int64_t> Symbols::resolve_tuple_index_varname(const Value& vname) {
  const std::string& s = text_of(vname, "vname");
  std::size_t open = s.find('[');
  // A text that opens with a quote is not taken for an array name with an index.
  if (open != std::string::npos && (s.empty() || s[0] != '\'')) {
    std::string base = s.substr(0, open);
    std::string rest = s.substr(open + 1);
    while (!rest.empty() && rest.back() == ']') rest.pop_back();
    if (!rest.empty() && rest.front() == '(' && rest.back() == ')') {
      std::optional<Value> parsed = literal_eval_text(rest);
      // A tuple that cannot be read gives an empty result, whereas a readable one without a column
      // goes on to the error below.
      if (!parsed) return std::nullopt;
      std::string canonical = base + "[" + py_repr(*parsed) + "]";
      if (const std::int64_t* col = host_.column_index(canonical)) return *col;
    }
  }
  throw SemanticError("Variable '" + s + "' not found in environment.");
}

// ---------------------------------------------------------------------------
// Index-shape utilities

bool Symbols::is_tuple_indexed(const Value& decl) {
  // True when the sole dimension is a named set declared as a set of tuples, inline or external.
  // Two or more dimensions give false even if each is such a set.
  if (decl.is_none()) return false;
  Value dims = get(decl, "dimensions");
  if (dims.is_none()) dims = Value::list();
  if (!dims.is_sequence() || dims.items().size() != 1) return false;
  const Value& dim = dims.items()[0];
  if (!text_is(get(dim, "type"), "named_set_dimension")) return false;
  // The set is judged by its first declaration, whatever its type. A set known from the data alone
  // has none and gives false.
  Value set_decl = find_decl(get(dim, "name"));
  if (set_decl.is_none()) return false;
  Value kind = get(set_decl, "type");
  return text_is(kind, "set_of_tuples") || text_is(kind, "set_of_tuples_external");
}

bool Symbols::is_number_literal_index(const Value& dim) { return type_is(dim, "number_literal_index"); }
bool Symbols::is_field_access_index(const Value& dim) { return type_is(dim, "field_access_index"); }

// Evaluates an index such as t.a: first the value of the base, then the field within it, by
// position for a sequence and by name for a mapping.
Value Symbols::extract_field_access_index(const Value& dim, const Value& env) {
  const Value& base = subscript(dim, "base");
  const Value& field = subscript(dim, "field");
  Value base_value;
  if (text_is(subscript(base, "type"), "name")) {
    const Value& n = subscript(base, "value");
    const Value* bound = env.is_dict() ? env.as_dict().find(n) : nullptr;
    if (!env.is_dict()) throw AttributeError(std::string("'") + env.type_name() + "' object has no attribute 'get'");
    // An unbound name stands for its own text, which has no fields and so gives None at the end.
    base_value = bound ? *bound : n;
  } else {
    base_value = eval_expr(base, env).value;
  }
  if (base_value.is_sequence()) {
    const std::optional<Value>& registry = host_.tuple_type_registry();
    // The base node's semantic type names the entry in the registry that gives the order of the
    // fields.
    Value sem = base.get_or("sem_type", Value());
    if (registry && registry->is_dict() && !sem.is_list() && !sem.is_dict()) {
      if (const Value* fields = registry->as_dict().find(sem)) {
        std::size_t pos = 0;
        for (const Value& rec : py_iter(*fields)) {
          if (subscript(rec, "name") == field) return position_of(base_value, static_cast<std::int64_t>(pos));
          ++pos;
        }
      }
    }
    // Without a registered type, or without the field in it, the first item is the answer, or None
    // for an empty tuple. resolve_tuple_field differs here and answers None.
    return base_value.items().empty() ? Value() : base_value.items()[0];
  }
  if (base_value.is_dict()) {
    if (field.is_list() || field.is_dict()) return Value();
    const Value* v = base_value.as_dict().find(field);
    return v ? *v : Value();
  }
  return Value();
}

// Builds the tuple for an index written as a list of elements. A dimension without elements is
// evaluated as one expression, and its value is returned without being wrapped.
Value Symbols::extract_tuple_index(const Value& dim, const Value& env) {
  if (dim.is_dict() && dim.has("elements")) {
    std::vector<Value> out;
    for (const Value& el : py_iter(subscript(dim, "elements"))) {
      // A bare text is a member's name and is kept as it is; an element with a "name" is replaced
      // by its loop binding, or keeps the name if it has none.
      if (el.is_str()) {
        out.push_back(el);
      } else if (el.is_dict() && el.has("name")) {
        const Value& n = subscript(el, "name");
        const Value* bound = env.as_dict().find(n);
        out.push_back(bound ? *bound : n);
      } else {
        out.push_back(eval_expr(el, env).value);
      }
    }
    return Value::tuple(std::move(out));
  }
  return eval_expr(dim, env).value;
}

Value Symbols::extract_normal_index(const Value& dim, const Value& env) {
  Value v = eval_expr(dim, env).value;
  // A text result may be the name of something: a loop binding is tried first, then the data, and
  // otherwise the text is the index. One step is taken and no more, so a text found this way is
  // not looked up again.
  if (v.is_str()) {
    if (const Value* bound = env.as_dict().find(v)) return *bound;
    if (const Value* d = data_dict().as_dict().find(v)) return *d;
  }
  return v;
}

namespace {

// Spells one index for a column name. A tuple is opened one level, so (1, 2) gives 1_2; a tuple
// inside it is written as its text, (2, 3) becoming (2,_3).
void varname_part(std::string& out, const Value& v, bool inside_tuple) {
  if (v.is_int() || v.is_bool()) {
    py_str_into(out, v);
  } else if (v.is_float()) {
    column_index_into(out, v);
  } else if (v.is_tuple() && !inside_tuple) {
    const auto& items = v.items();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out += '_';
      varname_part(out, items[k], true);
    }
  } else {
    // Spaces turn into underscores and quotes are dropped, so "New York" gives New_York.
    for (char c : py_str(v)) {
      if (c == ' ') out += '_';
      else if (c != '\'' && c != '"') out += c;
    }
  }
}

}  // namespace

// Builds a column name in one of two spellings. For x and the single index (1, 2), a tuple-indexed
// array gives x[(1, 2)] and any other gives x_1_2.
std::string Symbols::format_varname(const Value& base, const Value& indices, bool is_tuple_indexed) {
  if (is_tuple_indexed) {
    // The whole tuple is expected as the first index, and further ones are not read.
    if (!indices.is_sequence() || indices.items().empty()) throw IndexError("tuple index out of range");
    return py_str(base) + "[" + py_repr(indices.items()[0]) + "]";
  }
  std::string out = text_of(base, "base");
  out += '_';
  const auto& items = py_iter(indices);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += '_';
    varname_part(out, items[k], false);
  }
  return out;
}

}  // namespace zarvo::sparse
