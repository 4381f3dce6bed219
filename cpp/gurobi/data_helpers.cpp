/*
 * Turns declarations and data into what the Gurobi script's data section and loops need: range
 * bounds, set members, dictionary keys and list texts, with checks that data fits its dimensions.
 * Bounds take two roads: eval_bound serves dimensions and shape checks, while get_range_bounds
 * also serves loop domains and can fall back on the evaluator that data_evaluator builds once and
 * keeps in the generator. Members and keys pass through to_key, so that lists and tuples compare
 * alike. Domain sizes feed check_loop_header, which throws LoopSizeError before an oversized loop
 * is written.
 */
#include "gurobi/data_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/tuple_sets.hpp"
#include "gurobi/generator.hpp"
#include "gurobi/reification.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/generator.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/rows/compiled_loops.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi::data {

using sparse::node_type;
using sparse::py_int;
using sparse::py_iter;
using sparse::py_len;

// Gives a new dict whose entries can be set or replaced without changing those of d; HeaderSizer
// binds iterators in such a copy. Anything but a dict gives an empty one.
Value copy_dict(const Value& d) {
  Value out = Value::dict();
  if (d.is_dict())
    for (const auto& [k, v] : d.as_dict().items()) out.as_dict().set(k, v);
  return out;
}

namespace {

// Depth limit shared by guarded_bound and flatten_positions: deeper input ends in a RecursionError
// instead of running out of stack.
constexpr int kMaxDepth = 900;

// Numbers, names and function calls are handed to the sparse evaluators; sums and products are
// worked out here from their operands, one level of depth per nesting. Any other form throws the
// "Unsupported range bound expr" text that is_range_bound_refusal recognises.
std::int64_t guarded_bound(const Value& expr, const Value& names, const Value& line, int depth) {
  if (depth > kMaxDepth) throw RecursionError("range bound expression nested too deeply");
  if (!expr.is_dict()) throw std::runtime_error("Unsupported range bound expr: " + py_str(expr));
  const Value type = expr.get_or("type", Value());
  if (type == Value::str("number") || type == Value::str("name"))
    return sparse::eval_range_bound(expr, names, sparse::BoundEval::Full, line);
  if (type == Value::str("funcall")) return sparse::eval_whole_range_end(expr, names, line);
  // Tested ahead of the general binop branch so that a long sum costs no recursion per link: each
  // operand of a + b - c is evaluated at depth + 1, however many operands the chain has.
  if (is_add_link(expr)) {
    // A chain a + b - c ...: folded from its first operand, link by link.
    return fold_add_chain(
        expr, [&](const Value& operand) { return guarded_bound(operand, names, line, depth + 1); },
        [](std::int64_t acc, bool minus, std::int64_t r) {
          return sparse::number_op(minus ? '-' : '+', Value::integer(acc), Value::integer(r),
                                   "integer overflow in range bound")
              .as_int();
        });
  }
  if (type == Value::str("binop")) {
    const Value& op = at(expr, "op");
    const std::int64_t l = guarded_bound(at(expr, "left"), names, line, depth + 1);
    const std::int64_t r = guarded_bound(at(expr, "right"), names, line, depth + 1);
    // An operator that is no string becomes an empty text, matches none of the cases and ends in
    // the refusal below.
    const std::string o = op.is_str() ? op.as_str() : std::string();
    constexpr const char* kOverflow = "integer overflow in range bound";
    if (o == "+" || o == "-" || o == "*")
      return sparse::number_op(o[0], Value::integer(l), Value::integer(r), kOverflow).as_int();
    // Division in a bound rounds down to a whole number: 7 / 2 is 3, and -7 / 2 is -4.
    if (o == "/") return sparse::floor_div(l, r);
  }
  throw std::runtime_error("Unsupported range bound expr: " + py_str(expr));
}

Value list_of(std::vector<Value> items) { return Value::list(std::move(items)); }

// The (key, value) pairs of the data of a tuple array or an array of tuple
// sets: a mapping's items in ascending key order, else the members of the
// index set paired by position, else the items numbered from 1.
std::vector<std::pair<Value, Value>> record_pairs(const Value& data_value, const Value& index_values) {
  std::vector<std::pair<Value, Value>> pairs;
  if (data_value.is_dict()) {
    for (const auto& [k, v] : data_value.as_dict().items()) pairs.emplace_back(k, v);
    // Sorting makes the order independent of how the data listed its keys; being stable, it leaves
    // keys that compare equal in their given order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return sparse::py_less(a.first, b.first); });
    return pairs;
  }
  std::vector<Value> items = py_iter(data_value);
  // Pairing by position needs a list of exactly as many members as there are items. With members
  // ["a", "b"] two items get the keys "a" and "b", while three items get 1, 2 and 3.
  if (index_values.is_list() && index_values.items().size() == items.size()) {
    for (std::size_t k = 0; k < items.size(); ++k) pairs.emplace_back(index_values.items()[k], items[k]);
    return pairs;
  }
  for (std::size_t k = 0; k < items.size(); ++k)
    pairs.emplace_back(Value::integer(static_cast<std::int64_t>(k + 1)), items[k]);
  return pairs;
}

}  // namespace

// The kind of failure is told by the start of its message alone, so rewording the text thrown in
// guarded_bound would make callers wrap a refusal in their own message instead of passing it on.
bool is_range_bound_refusal(const std::exception& error) {
  const std::string_view text = error.what();
  return text.rfind("Unsupported range bound expr", 0) == 0 || text.rfind("Unsupported binop in range bound expr", 0) == 0;
}

// A missing key is reported by the key itself, such as 'n' has no value in the data; other errors
// have their text turned into a reason by whole_number_reason.
std::string bound_failure(const std::exception& error) {
  if (const auto* key = dynamic_cast<const KeyError*>(&error)) return py_repr(key->key) + " has no value in the data";
  return sparse::whole_number_reason(error.what());
}

// With keyed set, the whole expression goes to the sparse evaluator at once; without it,
// guarded_bound walks the expression under the depth limit. Both look names up in the given names.
std::int64_t eval_bound(const Value& expr, const Value& names, bool keyed, const Value& line) {
  if (keyed) return sparse::eval_range_bound(expr, names, sparse::BoundEval::Full, line);
  return guarded_bound(expr, names, line, 0);
}

// Works one dimension per call and descends into the items for the next. For a set of two members
// and the range 1..3, the data [[1, 2, 3], [4, 5]] passes at dimension 1 with length 2, then
// throws at dimension 2, where 2 values stand against 3.
void check_shape(GurobiCodeGenerator& g, const Value& param_data, const Value& dims, const Value& data_dict,
                 const Value& param_name, std::size_t dim) {
  const std::vector<Value>& nodes = dims.items();
  const std::string name = name_text(param_name);
  if (dim >= nodes.size()) {
    g.log_debug([&] { return "shape " + name + ": reached scalar at dim " + std::to_string(dim); });
    return;
  }
  const Value& d = nodes[dim];
  const std::size_t remaining = nodes.size() - dim;
  // Stays empty when the size of the dimension cannot be told here, for instance for a name
  // without an inline range declaration. The length then goes unchecked, but deeper levels are
  // still visited.
  std::optional<__int128> expected;
  const std::string_view kind = node_type(d);
  if (kind == "named_range_dimension") {
    const Value range_name = d.get_or("name", Value());
    const Value decl = g.find_declaration_by_name(name_text(range_name), {"range_declaration_inline"});
    if (!decl.is_none()) {
      try {
        const Value line = decl.get_or("lineno", Value());
        const std::int64_t start = eval_bound(at(decl, "start"), data_dict, true, line);
        expected = range_length(start, eval_bound(at(decl, "end"), data_dict, true, line));
      } catch (const SemanticError&) {
        throw;
      } catch (const std::runtime_error& error) {
        // A form the evaluator refuses fails with its own plain error.
        if (is_range_bound_refusal(error)) throw;
        throw SemanticError("Parameter '" + name + "' is declared over the range '" + name_text(range_name) +
                            "', whose bounds cannot be evaluated: " + bound_failure(error) + ".");
      }
    }
  } else if (kind == "range_index" && d.get_or("start", Value()).is_dict() && d.get_or("end", Value()).is_dict()) {
    // A range written in the declaration (a[1..n]): its members, none when it
    // ends below its start, as the HiGHS back end's positional check counts them.
    const std::int64_t start = sparse::eval_whole_range_end(at(d, "start"), data_dict);
    const std::int64_t end = sparse::eval_whole_range_end(at(d, "end"), data_dict);
    // A range that runs backwards gives a length below zero, which is raised to 0 so that only
    // empty data matches it.
    expected = std::max<__int128>(0, range_length(start, end));
  } else if (kind == "named_set_dimension") {
    // The size of a set is read from the data alone; an absent or null entry leaves it unknown.
    const Value* entry = data_dict.as_dict().find(d.get_or("name", Value()));
    if (entry && !entry->is_none()) {
      const Value* elements = entry->is_dict() ? entry->get("elements") : nullptr;
      expected = py_len(elements ? *elements : *entry);
    }
  }
  g.log_debug([&] {
    return "shape " + name + ": dim " + std::to_string(dim + 1) + " expected_len=" +
           (expected ? length_text(*expected) : std::string("None")) + " actual=" +
           (param_data.is_sequence() ? std::to_string(param_data.items().size()) : std::string("scalar")) +
           " dim_type=" + py_str(d.get_or("type", Value())) + " dim_name=" + py_str(d.get_or("name", Value()));
  });
  // The last dimension holds single values: data nested deeper than the
  // declaration would reach the script as a list where a number stands.
  auto single_values = [&](const Value& list) {
    for (const Value& item : list.items())
      if (item.is_list() || item.is_tuple() || item.is_dict())
        throw SemanticError("Parameter '" + name + "' is declared with " + std::to_string(nodes.size()) +
                            " dimensions, but its data has an array " + py_repr(item) +
                            " where a single value is expected.")
            .for_data_entry(name);
  };
  // Data over a set and a range may come as (member, row) pairs, whose
  // lengths the data section checks when it writes them: only their values
  // are checked here.
  auto member_row_pairs = [&] {
    // Only the outermost level of a parameter over a set and then a range can hold pairs, as in
    // [["a", [1, 2, 3]], ["b", [4, 5, 6]]].
    if (dim != 0 || nodes.size() != 2 || kind != "named_set_dimension" ||
        node_type(nodes[1]) != "named_range_dimension" || !param_data.is_sequence() || !items_are_pairs(param_data))
      return false;
    const Value* entry = data_dict.as_dict().find(d.get_or("name", Value()));
    if (!entry || entry->is_none()) return false;
    const Value* elements = entry->is_dict() ? entry->get("elements") : nullptr;
    const Value members = normalize_set_elems(elements ? *elements : *entry);
    // Two items per entry is not proof enough, since a row over a range of two members looks the
    // same. Each first item must also be a member of the set and each second item a sequence. Both
    // sides go through to_key, so a member given as a list equals one given as a tuple.
    return std::all_of(param_data.items().begin(), param_data.items().end(), [&](const Value& pair) {
      const Value key = to_key(pair.items()[0]);
      return pair.items()[1].is_sequence() &&
             std::any_of(members.items().begin(), members.items().end(), [&](const Value& m) { return m == key; });
    });
  };
  // Returns before the ordinary checks, which would take each pair for a row and compare its
  // length 2 with the length of the range.
  if (member_row_pairs()) {
    for (const Value& pair : param_data.items()) single_values(pair.items()[1]);
    return;
  }
  if (remaining == 1 && param_data.is_sequence()) single_values(param_data);
  // Without a known size there is no length to compare and no error for a scalar; the recursion
  // goes on so that later dimensions of known size are still checked.
  if (!expected) {
    if (remaining > 1 && param_data.is_sequence())
      for (const Value& item : param_data.items()) check_shape(g, item, dims, data_dict, param_name, dim + 1);
    return;
  }
  // Used in messages only. A range written in the declaration has no name, so its evaluated ends
  // are shown, as in 1..5.
  const std::string dim_name = kind == "range_index"
                                   ? std::to_string(sparse::eval_whole_range_end(at(d, "start"), data_dict)) + ".." +
                                         std::to_string(sparse::eval_whole_range_end(at(d, "end"), data_dict))
                                   : py_str(d.get_or("name", Value()));
  if (!param_data.is_sequence()) {
    g.log_debug([&] {
      return "shape error " + name + ": expected " + std::to_string(remaining) + "D array, got scalar at dim " +
             std::to_string(dim + 1);
    });
    throw SemanticError("Parameter '" + name + "' expected a " + std::to_string(remaining) +
                        "D array, got scalar at dimension " + std::to_string(dim + 1) + ".").for_data_entry(name);
  }
  const std::size_t length = param_data.items().size();
  if (!has_length(length, *expected)) {
    g.log_debug([&] {
      return "shape error " + name + ": data length " + std::to_string(length) + " does not match declared dimension '" +
             dim_name + "' length " + length_text(*expected) + " at dim " + std::to_string(dim + 1);
    });
    throw SemanticError("Parameter '" + name + "' data length " + std::to_string(length) +
                        " does not match declared dimension '" + dim_name + "' of length " +
                        length_text(*expected) + " at dimension " + std::to_string(dim + 1) + ".").for_data_entry(name);
  }
  if (remaining > 1)
    for (const Value& item : param_data.items()) check_shape(g, item, dims, data_dict, param_name, dim + 1);
}

// An empty result means that the size cannot be told here, either because the kind of domain is
// not handled or because its evaluation failed. Callers must not read it as zero.
std::optional<std::uint64_t> known_domain_size(GurobiCodeGenerator& g, const Value& domain) {
  const std::string_view kind = sparse::node_type(domain);
  try {
    if (kind == "range_specifier" || kind == "named_range" || kind == "range_index" ||
        kind == "named_range_dimension") {
      const auto [start, end] = get_range_bounds(g, domain, g.data_dict);
      return range_count(start, end);
    }
    if (kind == "named_set" || kind == "named_set_dimension") {
      const Value members = TupleSetHelper::get_tuple_set(domain.get_or("name", Value()), g.ast, g.data_dict);
      if (members.is_sequence()) return members.items().size();
    }
  } catch (const RangeEndOverflow&) {
    // Caught first because a range end too large for 64 bits is an error to report, not an unknown
    // size; the handlers after it turn other failures into an empty result.
    throw;
  } catch (const SemanticError&) {
  } catch (const std::runtime_error&) {
  }
  return std::nullopt;
}

// Multiplies the sizes of the dimensions: 3 members by 1..4 gives 12, and no dimensions give 1.
// One unknown size makes the whole count unknown, and saturating_product keeps a huge product from
// wrapping round to a small one.
std::optional<std::uint64_t> known_column_count(GurobiCodeGenerator& g, const Value& dimensions) {
  std::uint64_t count = 1;
  for (const Value& dim : dimensions.items()) {
    const std::optional<std::uint64_t> n = known_domain_size(g, dim);
    if (!n) return std::nullopt;
    count = saturating_product(count, *n);
  }
  return count;
}

// Builds the error and leaves the throwing to the caller. A named range is reported under its
// name, at the line of its declaration where there is one, otherwise at the line passed in.
LoopSizeError range_size_error(GurobiCodeGenerator& g, const Value& rng, std::int64_t start, std::int64_t end,
                               const Value& line) {
  const std::uint64_t count = range_count(start, end);
  if (sparse::node_type(rng) != "named_range")
    return LoopSizeError("The range " + std::to_string(start) + ".." + std::to_string(end), count, line, true);
  const Value name = rng.get_or("name", Value());
  const Value decl = g.find_declaration_by_name(name_text(name), {"range_declaration_inline"});
  return LoopSizeError("The range '" + name_text(name) + "'", count, decl.is_dict() ? decl.get_or("lineno", line) : line,
                       true);
}

namespace {

// The walk of check_loop_header over the iterators whose values a later
// domain reads.
class HeaderSizer {
 public:
  // Works out beforehand which iterators a later domain reads, since only their values must be
  // stepped through. For i in 1..n, j in 1..i, the flag is true for i and false for j.
  HeaderSizer(GurobiCodeGenerator& g, const Value& iterators, const Value& outer, const Value& line)
      : g_(g), specs_(iterators.items()), line_(line) {
    if (outer.is_dict())
      for (const auto& [key, v] : outer.as_dict().items()) outer_names_.push_back(key);
    // A specification that is no dict gets a null name, which keeps names_ in step with specs_ by
    // index.
    for (const Value& spec : specs_) names_.push_back(spec.is_dict() ? spec.get_or("iterator", Value()) : Value());
    for (std::size_t k = 0; k < specs_.size(); ++k) {
      bool read = false;
      for (std::size_t j = k + 1; j < specs_.size() && !read; ++j)
        read = sparse::mentions(range_of(j), {names_[k]});
      read_later_.push_back(read);
      any_read_ = any_read_ || read;
    }
  }
  bool any_read() const { return any_read_; }

  // Sizes domain k and then moves to the next. An iterator that no later domain reads is passed in
  // one step; one that is read is bound to each value in turn. For i in 1..3, j in 1..i, this
  // sizes 1..3 and then 1..1, 1..2 and 1..3.
  void walk(std::size_t k) {
    if (stopped_ || k == specs_.size()) return;
    const Value rng = range_of(k);
    const std::string_view kind = sparse::node_type(rng);
    std::optional<std::pair<std::int64_t, std::int64_t>> ends;
    // A domain that reads an enclosing loop's variable is known only there.
    if ((kind == "range_specifier" || kind == "named_range") && !reads_outer(k)) {
      try {
        // Until an iterator is bound, the generator's own data serves and no copy is made.
        ends = get_range_bounds(g_, rng, working_.is_none() ? g_.data_dict : working_, env_);
      } catch (const RangeEndOverflow&) {
        throw;
      } catch (const SemanticError&) {
        // Read by the script only (a set of that name, a bound it works out).
      } catch (const std::runtime_error&) {
      }
    }
    if (!ends) {
      // Its members are not known here: the domains after it are sized
      // only where they do not read it.
      if (read_later_[k]) {
        // Ends the whole walk, outer loops included: stepping those on would meet the same unknown
        // domain again.
        stopped_ = true;
        return;
      }
      return walk(k + 1);
    }
    const auto [start, end] = *ends;
    const std::uint64_t count = range_count(start, end);
    // Must come before the loop below, so that an oversized range is refused without stepping
    // through its members.
    if (count > kMaxModelCount) throw range_size_error(g_, rng, start, end, line_);
    if (count == 0) return;  // no combination reaches the domains after it
    if (!read_later_[k]) return walk(k + 1);
    // The data with the iterators bound so far, made once a value is bound.
    if (working_.is_none()) working_ = copy_dict(g_.data_dict);
    // The test for the last value stands inside the loop, ahead of the increment, so an end at the
    // largest 64-bit integer does not overflow v.
    for (std::int64_t v = start;; ++v) {
      poll_interrupt();
      // The value is bound twice because get_range_bounds reads both: names in the data come from
      // working_, while the data evaluator takes its loop variables from env_. The next value
      // replaces the binding, so nothing is removed in between.
      working_.as_dict().set(names_[k], Value::integer(v));
      env_.as_dict().set(names_[k], Value::integer(v));
      walk(k + 1);
      if (stopped_ || v == end) break;
    }
  }

  bool reads_outer(std::size_t k) const { return sparse::mentions(range_of(k), outer_names_); }

 private:
  Value range_of(std::size_t k) const {
    return specs_[k].is_dict() ? specs_[k].get_or("range", Value()) : Value();
  }
  GurobiCodeGenerator& g_;
  // A reference into the iterators passed to the constructor, which must therefore outlive the
  // sizer.
  const std::vector<Value>& specs_;
  std::vector<Value> names_;
  std::vector<Value> outer_names_;
  std::vector<bool> read_later_;
  bool any_read_ = false;
  Value working_;
  Value env_ = Value::dict();  // the iterators bound so far
  Value line_;
  bool stopped_ = false;
};

}  // namespace

// Checks each range by itself first, then the product of all domains, since several ranges within
// the limit can exceed it together. The product is left out when product_subject is empty, when a
// domain reads an earlier iterator or an outer variable, or when some size is unknown.
void check_loop_header(GurobiCodeGenerator& g, const Value& iterators, const Value& outer, const Value& line,
                       const std::string& product_subject, std::uint64_t term_bytes) {
  if (!iterators.is_sequence() || iterators.items().empty()) return;
  HeaderSizer sizer(g, iterators, outer, line);
  sizer.walk(0);
  if (product_subject.empty() || sizer.any_read()) return;
  std::uint64_t members = 1;
  for (std::size_t k = 0; k < iterators.items().size(); ++k) {
    if (sizer.reads_outer(k)) return;
    const Value& it = iterators.items()[k];
    // Unlike the walk, which measures ranges only, this also counts the members of named sets.
    const std::optional<std::uint64_t> n = known_domain_size(g, it.is_dict() ? it.get_or("range", Value()) : Value());
    if (!n) return;
    if (*n == 0) return;  // no member at all
    members = saturating_product(members, *n);
  }
  if (members > kMaxModelCount) throw LoopSizeError(product_subject, members);
  // A term_bytes of 0 turns the memory check off. Otherwise a count within the model limit is
  // still refused when bytes_beyond_memory gives a nonzero need for its terms.
  if (term_bytes)
    if (const std::uint64_t bytes = bytes_beyond_memory(members, term_bytes))
      throw LoopSizeError(product_subject, members, Value(), false, bytes, "whose terms need at least");
}

// Made on first use and then shared by later calls. The pointer belongs to g.data_evaluator, so
// callers must not delete it. Null means that the evaluator could not be built; the failure is
// remembered, and the attempt is not repeated.
sparse::SciPyCSCCodeGenerator* data_evaluator(GurobiCodeGenerator& g) {
  if (g.data_evaluator_failed) return nullptr;
  if (!g.data_evaluator) {
    try {
      auto made = std::make_shared<sparse::SciPyCSCCodeGenerator>(g.given_ast, g.given_data);
      made->generate_data_declarations(made->data_dict);
      // Stored only after its data declarations have succeeded, so an evaluator that failed
      // halfway is not kept.
      g.data_evaluator = std::move(made);
    } catch (const SemanticError&) {
      // The script reads the data as it is given, and reports it.
      g.data_evaluator_failed = true;
      return nullptr;
    } catch (const PyLikeError&) {
      g.data_evaluator_failed = true;
      return nullptr;
    }
  }
  return g.data_evaluator.get();
}

// Gives the number a sum comes to when it rests on data alone, and an empty result when a term has
// coefficients or the evaluator has no number for it. Only LoopSizeError gets past the handlers at
// the end that turn semantic and Python-like errors into an empty result.
std::optional<Value> data_sum_value(GurobiCodeGenerator& g, const Value& sum) {
  sparse::SciPyCSCCodeGenerator* evaluator = data_evaluator(g);
  if (!evaluator) return std::nullopt;
  sparse::SciPyCSCCodeGenerator& gen = *evaluator;
  const Value iterators = sum.get_or("iterators", Value());
  const Value body = sum.get_or("expression", Value());
  try {
    // Over fixed domains and without a filter, the body compiled once and
    // evaluated member by member (the same numbers added in the same order
    // as the general evaluator adds them). A sum of whole numbers whose
    // terms and partial sums all stay below 2^53 is exact in a double; any
    // other whole sum is added up exactly by the general evaluator.
    if (gen.compiled_roads && sum.get_or("index_constraint", Value()).is_none()) {
      if (std::optional<sparse::LoopNest> nest = sparse::LoopNest::make(gen, iterators, Value::dict(), "sum")) {
        if (auto compiled = sparse::CompiledExpr::compile(gen, body, nest->slot_names(), false)) {
          sparse::LoopFrame frame = nest->frame();
          // The compiled body may use more slots than the loop nest itself, so the frame is
          // widened before the first evaluation.
          if (compiled->slot_count() > frame.slots.size()) frame.slots.resize(compiled->slot_count());
          sparse::ColumnForm terms;
          double total = 0.0;
          bool ground = true, whole = true, exact = true;
          constexpr double kExactWhole = 9007199254740992.0;
          auto add = [&](double v, bool v_whole) {
            total += v;
            whole = whole && v_whole;
            // Past 2^53 a double cannot hold each whole number: 2^53 + 1 would be rounded. Once a
            // term or partial sum reaches that size, exact stays false for the rest of the sum.
            exact = exact && std::fabs(v) < kExactWhole && std::fabs(total) < kExactWhole;
          };
          nest->run_range(frame, 0, nest->combinations(), [&](sparse::LoopFrame& f) {
            poll_interrupt();
            // When the compiled body gives no value for a member, that member alone goes to the
            // general evaluator, and its value joins the same running total.
            if (compiled->eval(f, terms)) {
              ground = terms.terms.empty();
              add(terms.value, terms.whole);
              return ground;
            }
            const sparse::LinearForm term = gen.eval_expr(body, f.env());
            ground = term.coeffs.empty() && term.value.is_number();
            if (ground) add(term.value.to_double(), term.value.is_int() || term.value.is_bool());
            return ground;
          });
          if (!ground) return std::nullopt;
          // One term that is not whole makes the result real, even if the total happens to be
          // whole. With no members both flags stay true and the result is the integer 0.
          if (!whole) return Value::real(total);
          if (exact) return Value::integer(static_cast<std::int64_t>(total));
        }
      }
    }
    // Reached without a compiled body, and also for a whole sum that was not exact; that sum is
    // then added up afresh and the double total is dropped.
    const sparse::LinearForm value = gen.eval_expr(sum, Value::dict());
    if (!value.coeffs.empty() || !value.value.is_number()) return std::nullopt;
    return value.value;
  } catch (const LoopSizeError&) {
    // Has to precede the SemanticError handler, so that an oversized sum is reported rather than
    // treated as having no data value.
    throw;
  } catch (const SemanticError&) {
    return std::nullopt;
  } catch (const PyLikeError&) {
    return std::nullopt;
  }
}

namespace {

// A range end as the script's loop computes it: the forms of
// eval_whole_range_end, and any other expression of data that the script
// writes (`n > 0 ? a : b`, `card(S) * k`) worked out by the data evaluator
// under the loop variables of `env`. Where that evaluator has no value for
// it either, the first reader's refusal stands.
std::int64_t loop_range_end(GurobiCodeGenerator& g, const Value& expr, const Value& working, const Value& env,
                            const Value& line) {
  try {
    return sparse::eval_whole_range_end(expr, working, line);
  } catch (const NotImplementedError&) {
    sparse::SciPyCSCCodeGenerator* gen = data_evaluator(g);
    // An end that depends on a decision variable has no value before the solve, so the first
    // refusal is thrown again, as it is when there is no evaluator.
    if (!gen || g.reification().depends_on_decision_var(expr)) throw;
    Value v;
    try {
      const sparse::LinearForm f = gen->eval_expr(expr, env.is_dict() ? env : Value::dict());
      if (f.coeffs.empty()) v = f.value;
    } catch (const OverflowError&) {
      throw RangeEndOverflow(expr, line);
    } catch (const WholeNumberOverflow&) {
      throw RangeEndOverflow(expr, line);
    } catch (const SemanticError&) {
    } catch (const PyLikeError&) {
    }
    // The inner handlers have ended by now, so the bare throw raises the NotImplementedError
    // caught above. This covers an end with coefficients, one that failed to evaluate, and one
    // whose value is no number.
    if (!v.is_number()) throw;
    // The evaluator computes a count such as card(S) as a float; the script
    // computes it as an int, past the 64-bit ints where the float is.
    if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
        std::fabs(v.as_float()) >= 9.2e18)
      throw RangeEndOverflow(expr, line);
    return whole_range_end(v, expr, line);
  }
}

}  // namespace

// Looks for the ends in three places in turn: in the node itself, in the inline declaration of its
// name, and in a range_data entry of the working data. Only ends written in the node see the loop
// variables of env; those of a declared range are evaluated without them.
std::pair<std::int64_t, std::int64_t> get_range_bounds(GurobiCodeGenerator& g, const Value& rng_dim,
                                                       const Value& working, const Value& env) {
  const Value s_node = rng_dim.get_or("start", Value());
  const Value e_node = rng_dim.get_or("end", Value());
  if (s_node.is_dict() && e_node.is_dict()) {
    // The start is worked out first, so if both ends fail the error reported is that of the start.
    const std::int64_t s = loop_range_end(g, s_node, working, env, Value());
    return {s, loop_range_end(g, e_node, working, env, Value())};
  }
  const Value name = rng_dim.get_or("name", Value());
  std::vector<std::string_view> kinds{"range_declaration_inline"};
  const Value decl = g.find_declaration_by_name(name, &kinds);
  if (decl.is_dict()) {
    const Value line = decl.get_or("lineno", Value());
    const std::int64_t s = loop_range_end(g, at(decl, "start"), working, Value(), line);
    return {s, loop_range_end(g, at(decl, "end"), working, Value(), line)};
  }
  const Value* rd = working.as_dict().find(name);
  if (rd && rd->is_dict() && rd->get_or("type", Value()) == Value::str("range_data")) {
    const std::int64_t s = py_int(at(*rd, "start"));
    return {s, py_int(at(*rd, "end"))};
  }
  throw SemanticError("Named range '" + py_str(name) + "' has no bounds.");
}

// Converts at each depth, so [1, [2, 3]] becomes (1, (2, 3)). Tuples can be keys of a Python dict
// where lists cannot.
Value to_key(const Value& x) {
  if (!x.is_sequence()) return x;
  std::vector<Value> items;
  items.reserve(x.items().size());
  for (const Value& e : x.items()) items.push_back(to_key(e));
  return Value::tuple(std::move(items));
}

// Accepts members directly or as a dict with "elements"; null gives an empty list. The result
// holds key forms, so it can be compared with labels that went through to_key.
Value normalize_set_elems(const Value& obj) {
  Value elems = obj;
  if (obj.is_dict())
    if (const Value* e = obj.get("elements")) elems = *e;
  if (elems.is_none()) return Value::list();
  std::vector<Value> out;
  for (const Value& e : py_iter(elems)) out.push_back(to_key(e));
  return list_of(std::move(out));
}

// Data wins over the model: the declared value is used only when the working data has no entry or
// a null one. An empty result means that no members are known, whereas a known set without members
// gives an empty list.
std::optional<Value> resolve_set_elems(GurobiCodeGenerator& g, const Value& set_name, const Value& working) {
  const Value* found = working.as_dict().find(set_name);
  if (found && !found->is_none()) return normalize_set_elems(*found);
  std::vector<std::string_view> kinds{"typed_set", "typed_set_external", "set_declaration", "set_of_tuples",
                                      "set_of_tuples_external"};
  const Value decl = g.find_declaration_by_name(set_name, &kinds);
  if (decl.is_none()) return std::nullopt;
  const Value value = decl.get_or("value", Value());
  if (value.is_none()) return std::nullopt;
  // A set of tuples written in the model holds tuple nodes: its members are
  // the tuples they write.
  const std::string_view kind = node_type(decl);
  if (kind == "set_of_tuples" || kind == "set_of_tuples_external")
    return normalize_set_elems(TupleSetHelper::get_tuple_set(set_name, g.ast, working));
  return normalize_set_elems(value);
}

// Null for other kinds of dimension and for a range without an inline declaration; dim_range then
// evaluates the ends without a line to report.
Value range_line(GurobiCodeGenerator& g, const Value& dim) {
  if (node_type(dim) != "named_range_dimension") return Value();
  std::vector<std::string_view> kinds{"range_declaration_inline"};
  const Value decl = g.find_declaration_by_name(dim.get_or("name", Value()), &kinds);
  return decl.is_dict() ? decl.get_or("lineno", Value()) : Value();
}

// Lists a range out in full, so the cost grows with its length; dim_range gives just the two ends.
// Dimensions that are neither a named set nor a range yield no labels.
std::optional<Value> dim_labels(GurobiCodeGenerator& g, const Value& dim, const Value& working) {
  const std::string_view kind = node_type(dim);
  if (kind == "named_set_dimension") {
    auto labels = resolve_set_elems(g, at(dim, "name"), working);
    if (!labels) return std::nullopt;
    return list_of(labels->items());
  }
  if (const auto range = dim_range(g, dim, working)) {
    std::vector<Value> out;
    for_each_range_member(range->first, range->second, [&](std::int64_t v) { out.push_back(Value::integer(v)); });
    return list_of(std::move(out));
  }
  return std::nullopt;
}

// Expects the node to carry its own "start" and "end", also for a named range: the declaration is
// consulted only for its line. The pair is not checked for order, so an end below the start comes
// back as it is.
std::optional<std::pair<std::int64_t, std::int64_t>> dim_range(GurobiCodeGenerator& g, const Value& dim,
                                                               const Value& working) {
  const std::string_view kind = node_type(dim);
  if (kind != "named_range_dimension" && kind != "range_index") return std::nullopt;
  const Value line = range_line(g, dim);
  const std::int64_t s = eval_bound(at(dim, "start"), working, false, line);
  const std::int64_t e = eval_bound(at(dim, "end"), working, false, line);
  return std::make_pair(s, e);
}

// Leaves the end unevaluated, so a start can be had even where the end has no value.
std::optional<std::int64_t> dim_start(const Value& dim, const Value& working) {
  const std::string_view kind = node_type(dim);
  if (kind == "named_range_dimension" || kind == "range_index") return eval_bound(at(dim, "start"), working, false);
  return std::nullopt;
}

// Each record becomes a dict by field name. A mapping is read by name, leaving out fields it lacks
// and ignoring extra ones; a sequence is read by position, so fields ("from", "to") with [1, 5]
// give {"from": 1, "to": 5}. Surplus items or fields are dropped.
Value tuple_array_records(const Value& data_value, const Value& field_names, const Value& index_values) {
  Value out = Value::dict();
  for (const auto& [key, value] : record_pairs(data_value, index_values)) {
    Value record = Value::dict();
    if (value.is_dict()) {
      for (const Value& field : field_names.items())
        if (const Value* v = value.as_dict().find(field)) record.as_dict().set(field, *v);
    } else {
      const std::vector<Value>& fields = field_names.items();
      std::vector<Value> items;
      // Without field names the value is not iterated at all, so the record stays empty whatever
      // the value is.
      if (!fields.empty()) items = py_iter(value);
      for (std::size_t i = 0; i < fields.size() && i < items.size(); ++i) record.as_dict().set(fields[i], items[i]);
    }
    out.as_dict().set(key, record);
  }
  return out;
}

// Pairs the sets with their index members as record_pairs does. A null set counts as empty, while
// a number, a text or a mapping throws, because it cannot stand for a set.
Value tuple_set_array_records(const Value& name, const Value& data_value, const Value& index_values) {
  Value out = Value::dict();
  for (const auto& [key, value] : record_pairs(data_value, index_values)) {
    if (!value.is_none() && !value.is_sequence())
      throw SemanticError("Array of sets '" + py_str(name) + "' has " + py_repr(value) +
                          " where a set {...} is expected.").for_data_entry(py_str(name));
    out.as_dict().set(key, value.truthy() ? list_of(py_iter(value)) : Value::list());
  }
  return out;
}

// Tells a key that names one member per dimension from one of another shape. Over a set of tuples
// and a range, (("a", "b"), 2) is full, but ("a", 2) is not, as its first component should be a
// tuple.
bool is_full_key(GurobiCodeGenerator& g, const Value& key, const Value& dims) {
  if (!key.is_sequence() || key.items().size() != dims.items().size()) return false;
  for (std::size_t i = 0; i < dims.items().size(); ++i) {
    const Value& dim = dims.items()[i];
    const Value& component = key.items()[i];
    bool wants_tuple = false;
    if (node_type(dim) == "named_set_dimension") {
      const Value decl = g.find_declaration_by_name(dim.get_or("name", Value()));
      const std::string_view kind = node_type(decl);
      wants_tuple = kind == "set_of_tuples" || kind == "set_of_tuples_external";
    }
    if (component.is_sequence() != wants_tuple) return false;
  }
  return true;
}

// Visits the values depth first and passes each with its path of positions from 0: [[5, 6], [7]]
// gives (0, 0): 5, (0, 1): 6 and (1, 0): 7. The path vector is reused between calls, so leaf must
// copy it to keep it. Empty lists produce no call.
void flatten_positions(const Value& arr, std::vector<std::int64_t>& pos,
                       const std::function<void(const std::vector<std::int64_t>&, const Value&)>& leaf) {
  if (pos.size() > static_cast<std::size_t>(kMaxDepth)) throw RecursionError("data nested too deeply");
  if (!arr.is_sequence()) {
    leaf(pos, arr);
    return;
  }
  const std::vector<Value>& items = arr.items();
  // One nested item sends the whole level through the recursion; a plain item beside it is then
  // passed on with its shorter path by the test at the top.
  const bool nested = std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_sequence(); });
  for (std::size_t i = 0; i < items.size(); ++i) {
    pos.push_back(static_cast<std::int64_t>(i));
    if (nested) flatten_positions(items[i], pos, leaf);
    else leaf(pos, items[i]);
    pos.pop_back();
  }
}

// Labels are used only if the data's length, where given, equals their number. Otherwise the
// position counts from the known start of the dimension, or from 1: position 2 is 7 when the start
// is 5, and 3 when there is none.
Value Flattener::pos_to_label(std::size_t dim_idx, std::int64_t j, std::optional<std::size_t> provided_len) const {
  const std::optional<Value>& labels = labels_per_dim[dim_idx];
  if (labels && (!provided_len || *provided_len == labels->items().size())) {
    if (j < static_cast<std::int64_t>(labels->items().size())) return labels->items()[static_cast<std::size_t>(j)];
    return Value::integer(j + 1);
  }
  const std::optional<std::int64_t>& start = starts_per_dim[dim_idx];
  return Value::integer(start ? *start + j : j + 1);
}

namespace {

// Whether a key is a member of start..end: a whole number inside it, as a
// bool or a float equal to one counts too (the members compare as numbers).
bool in_range(const Value& label, std::int64_t start, std::int64_t end) {
  if (label.is_int() || label.is_bool()) return label.as_int() >= start && label.as_int() <= end;
  if (label.is_float()) {
    const double d = label.as_float();
    // Must precede the cast, whose result is undefined outside the 64-bit range. The lower limit
    // -2^63 is allowed and the upper 2^63 is not; NaN fails the first comparison and the
    // infinities fail the limits.
    if (!(d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    const auto whole = static_cast<std::int64_t>(d);
    return whole >= start && whole <= end;
  }
  return false;
}

}  // namespace

// Turns nested data into one dict keyed by tuples, one level per dimension, where each level may
// be a dict, a list or a single value. For members "a", "b" and the range 1..2, [[1, 2], [3, 4]]
// gives ("a", 1): 1 up to ("b", 2): 4. A single dimension also gives tuple keys, of one item.
void Flattener::flatten(const Value& node, std::size_t dim_idx, const std::vector<Value>& prefix) const {
  const bool last = dim_idx + 1 == dims.items().size();
  const std::optional<Value>& labels = labels_per_dim[dim_idx];
  const std::optional<std::pair<std::int64_t, std::int64_t>>& range = ranges_per_dim[dim_idx];
  const bool known = labels || range;
  // The number of members of the dimension, where they are known.
  const std::uint64_t members = labels ? labels->items().size() : range ? range_count(range->first, range->second) : 0;
  // The dimension as the model names it: a named set or range by its name, a
  // range written in the declaration (a..b) by its first and last member.
  auto dim_name = [&]() -> std::string {
    const Value name = dims.items()[dim_idx].get_or("name", Value());
    if (!name.is_none()) return "'" + py_str(name) + "'";
    if (range && range->first <= range->second)
      return "the range " + std::to_string(range->first) + ".." + std::to_string(range->second);
    if (labels && !labels->items().empty())
      return "the range " + py_str(labels->items().front()) + ".." + py_str(labels->items().back());
    return "the empty range";
  };
  auto dim_text = [&] {
    return "dimension " + std::to_string(dim_idx + 1) + ", where " + dim_name() + " has " + std::to_string(members) +
           " members";
  };
  // A list level is compared with the member count before anything is read.
  auto misfit = [&](std::size_t length) {
    if (known && members != length)
      throw SemanticError("Parameter '" + name_text(param_name) + "' has " + std::to_string(length) +
                          " values at " + dim_text() + ".").for_data_entry(name_text(param_name));
  };
  auto visit = [&](const Value& label, const Value& child) {
    // Copied for each child, so that siblings do not add to one another's key.
    std::vector<Value> key = prefix;
    key.push_back(label);
    // At the last dimension the child is stored as it stands, without a look at whether it is
    // itself a list.
    if (last) dict_val.as_dict().set(Value::tuple(std::move(key)), child);
    else flatten(child, dim_idx + 1, key);
  };
  if (node.is_dict()) {
    for (const auto& [k, v] : node.as_dict().items()) {
      const Value label = to_key(k);
      // Labels take precedence over the range, and with neither known each key is accepted. A dict
      // may leave members out, since only lists and single values are compared with the member
      // count.
      const bool member = labels ? std::find(labels->items().begin(), labels->items().end(), label) != labels->items().end()
                                 : !range || in_range(label, range->first, range->second);
      if (!member)
        throw SemanticError("Parameter '" + name_text(param_name) + "' has data for " + sparse::script_literal(label) +
                            ", which is not a member of " + dim_name() + ".").for_data_entry(name_text(param_name));
      visit(label, v);
    }
  } else if (node.is_sequence()) {
    const std::size_t length = node.items().size();
    misfit(length);
    for (std::size_t j = 0; j < length; ++j)
      visit(pos_to_label(dim_idx, static_cast<std::int64_t>(j), length), node.items()[j]);
  } else {
    // A single value counts as a list of one, so it fits only a dimension with one member or of
    // unknown size. With further dimensions it is passed on and must meet the same condition
    // there.
    misfit(1);
    visit(pos_to_label(dim_idx, 0, 1), node);
  }
}

// Recognises an alternating list of names and numbers such as ["a", 1, "b", 2]. An empty list, an
// odd length or a single item of the wrong type rules it out.
bool is_flat_kv(const Value& list) {
  if (!list.is_list()) return false;
  const std::vector<Value>& items = list.items();
  if (items.empty() || items.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (!items[i].is_str()) return false;
    if (!items[i + 1].is_number()) return false;
  }
  return true;
}

// Meant for lists that is_flat_kv accepts: ["a", 1, "b", 2] becomes {"a": 1, "b": 2}. The loop
// bound keeps it from reading past the end, so an odd last item would be left out.
Value flat_kv_mapping(const Value& list) {
  Value out = Value::dict();
  const std::vector<Value>& items = list.items();
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) out.as_dict().set(items[i], items[i + 1]);
  return out;
}

// Null means that each value is a single one; otherwise the caller can name the first offending
// key in the mapping's order.
Value first_array_key(const Value& mapping) {
  for (const auto& [k, v] : mapping.as_dict().items())
    if (v.is_sequence() || v.is_dict()) return k;
  return Value();
}

bool any_sequence_key(const Value& mapping) {
  for (const auto& [k, v] : mapping.as_dict().items()) {
    (void)v;
    if (k.is_sequence()) return true;
  }
  return false;
}

bool any_sequence_value(const Value& mapping) {
  for (const auto& [k, v] : mapping.as_dict().items()) {
    (void)k;
    if (v.is_sequence()) return true;
  }
  return false;
}

// Holds for an empty mapping too, so a caller that needs at least one row has to test for that
// itself.
bool values_are_rows(const Value& mapping) {
  for (const auto& [k, v] : mapping.as_dict().items()) {
    (void)k;
    if (!v.is_sequence()) return false;
  }
  return true;
}

// Checks the shape only: an empty list passes, and so does a table of two-column rows. Callers
// have to look at the items to tell those from (key, row) pairs.
bool items_are_pairs(const Value& list) {
  for (const Value& item : list.items())
    if (!item.is_sequence() || item.items().size() != 2) return false;
  return true;
}

// Once this holds, each row can be indexed along the whole range without further checks. It says
// nothing about the number of rows, which set_by_range compares separately.
bool rows_fit_range(const Value& list, __int128 expected_len) {
  for (const Value& row : list.items())
    if (!row.is_sequence() || !has_length(row.items().size(), expected_len)) return false;
  return true;
}

// Gives the members separated by commas and without brackets, which members_list adds. The poll
// lets a user interrupt the printing of a very long set.
std::string member_reprs(const Value& members) {
  std::string out;
  bool first = true;
  for (const Value& m : py_iter(members)) {
    poll_interrupt();
    if (!first) out += ", ";
    first = false;
    sparse::script_literal_into(out, m);
  }
  return out;
}

namespace {

// The JSON form of a number, a text or a truth value (false for any other
// value, which JSON would not give back as it is).
bool json_scalar_into(std::string& out, const Value& v) {
  // Each kind of value has its own JSON form, and an unsupported one returns false before anything
  // is appended to out.
  if (v.is_bool()) out += v.as_bool() ? "true" : "false";
  else if (v.is_int()) out += std::to_string(v.as_int());
  else if (v.is_float()) json_number_into(out, v.as_float());
  else if (v.is_str()) json_str_into(out, v.as_str());
  else return false;
  return true;
}

}  // namespace

// Writes a long list as one JSON text that the script parses on loading. Lists of at most
// kJsonMembers items, values without a faithful JSON form, nested tuples, and mixtures of tuples
// and single values give an empty result, and the caller prints the members instead.
std::optional<std::string> members_json(const Value& members) {
  if (!members.is_list() || members.items().size() <= kJsonMembers) return std::nullopt;
  const auto& items = members.items();
  // The first member decides the form for all. The list cannot be empty here, because its size
  // exceeded kJsonMembers.
  const bool tuples = items.front().is_tuple();
  std::string json = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Value& m = items[k];
    if (k) json += ",";
    // The kind is compared before anything is written for the member; when single values are
    // expected, the same condition also appends the value.
    if (m.is_tuple() != tuples || (!tuples && !json_scalar_into(json, m))) return std::nullopt;
    if (!tuples) continue;
    json += "[";
    for (std::size_t j = 0; j < m.items().size(); ++j) {
      if (j) json += ",";
      if (!json_scalar_into(json, m.items()[j])) return std::nullopt;
    }
    json += "]";
  }
  json += "]";
  const std::string loaded = "__import__('json').loads(" + str_repr(json) + ")";
  // JSON has no tuples, so the members (1, "a"), (2, "b") travel as [[1,"a"],[2,"b"]] and are
  // turned back into tuples in the script. Left as lists, they could not serve as dictionary keys
  // there.
  return tuples ? "[tuple(_zv_member) for _zv_member in " + loaded + "]" : loaded;
}

// Both forms evaluate to a Python list in the script, so callers can put the text on the right of
// an assignment whatever the size of the set.
std::string members_list(const Value& members) {
  if (std::optional<std::string> json = members_json(members)) return std::move(*json);
  std::string list = member_reprs(members);
  list.insert(list.begin(), '[');
  list.push_back(']');
  return list;
}

}  // namespace zarvo::gurobi::data
