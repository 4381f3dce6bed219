// Helpers of the Gurobi data section: range-bound evaluation, shape checks of
// parameter data, set members as element keys, dimension labels, the records
// of tuple arrays and arrays of tuple sets, the full-key test, positional
// flattening, and the small tests by which the passes pick a literal's form.
// Python's rules for lists, tuples and mappings apply throughout: a list and
// a tuple are positional data, a mapping keyed data, anything else a value.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/size_limits.hpp"
#include "core/value.hpp"

namespace zarvo::sparse {
class SciPyCSCCodeGenerator;
}

namespace zarvo::gurobi {

class GurobiCodeGenerator;

namespace data {

// A new dict with the entries of `d` (empty when `d` is no dict); the values
// are shared.
Value copy_dict(const Value& d);

// Why a range bound could not be evaluated, in words for a user (a name the
// data lacks, a value that is no whole number).
std::string bound_failure(const std::exception& error);
// Whether `error` is the evaluator's refusal of a range bound ("Unsupported range
// bound expr..."), which reaches the caller as the plain error it is.
bool is_range_bound_refusal(const std::exception& error);

// The integer value of a range-bound expression ("number", "name" read in
// `names`, "binop" with + - * and floor /). `keyed` reads the node's "type"
// by key; the guarded form rejects anything that is not a mapping first.
std::int64_t eval_bound(const Value& expr, const Value& names, bool keyed, const Value& line = Value());

// Checks list or tuple parameter data against its declared dimensions, level
// by level, where the expected length is known (a named set with data, an
// inline named range). SemanticError with the parameter's name otherwise.
void check_shape(GurobiCodeGenerator& g, const Value& param_data, const Value& dims, const Value& data_dict,
                 const Value& param_name, std::size_t dim = 0);

// (start, end) of a range dimension: from the node's own bounds, else the
// inline range declaration of its name, else "range_data" in `working`. The
// ends are read as the script's loops read them (numbers, names of data,
// parentheses, unary minus, arithmetic and functions of data; whole; any
// other expression of data by the data evaluator, under the loop variables
// bound in `env`). An end past the 64-bit ints is RangeEndOverflow.
std::pair<std::int64_t, std::int64_t> get_range_bounds(GurobiCodeGenerator& g, const Value& rng_dim,
                                                       const Value& working, const Value& env = Value());

// The refusal of a loop over the range `rng` (written start..end, or
// declared by name) whose start..end has more members than a loop can have:
// "The range 1..3000000000 has ..." or "The range 'R' has ...".
LoopSizeError range_size_error(GurobiCodeGenerator& g, const Value& rng, std::int64_t start, std::int64_t end,
                               const Value& line);

// The number of members of a loop domain or an array dimension when the
// model and its data fix it now (a range with known bounds, a named set with
// members); nullopt when it is known only when the script runs, whose own
// code then reports what it cannot read.
std::optional<std::uint64_t> known_domain_size(GurobiCodeGenerator& g, const Value& domain);
// The number of columns of an array declaration over `dimensions` when the
// model and its data fix it now (ranges with known bounds, sets with
// members); nullopt when it is known only when the script runs.
std::optional<std::uint64_t> known_column_count(GurobiCodeGenerator& g, const Value& dimensions);

// Sizes a loop header (a forall's or a sum's) before its loops are written,
// as the sparse back end sizes the same loops when it walks them: a range,
// written or declared by name, with more members than a loop can have is
// refused (LoopSizeError), under each combination of the iterators before
// it where its ends read them. A domain known only when the script runs
// ends the sizing there, as does one that reads a name of `outer` (the
// enclosing loops' variables). A range written in the header is named by its ends
// and takes `line`; a declared range by its name and its own line. With
// `product_subject` (a sum's), a header whose domains are all fixed and
// together have more members than a loop can have is refused as well:
// "<product_subject> has <n> members, ...", and so is one whose members,
// at `term_bytes` (not 0) each, need more memory than this process can use:
// "<product_subject> has <n> members, whose terms need at least ...".
void check_loop_header(GurobiCodeGenerator& g, const Value& iterators, const Value& outer, const Value& line,
                       const std::string& product_subject = std::string(), std::uint64_t term_bytes = 0);

// The sparse back end's evaluator over the model and its data, made once;
// nullptr when the data cannot be read here (the script reads it then, and
// reports it).
sparse::SciPyCSCCodeGenerator* data_evaluator(GurobiCodeGenerator& g);

// The value of a sum of data alone (no decision variable, no enclosing
// loop's variable), worked out once here as the sparse back end works it
// out: its loops walk the ranges without a list of their members. nullopt
// when it cannot be worked out here (the script then works it out and
// reports what it cannot read).
std::optional<Value> data_sum_value(GurobiCodeGenerator& g, const Value& sum);

// Lists and tuples become tuples at every depth; anything else stays.
Value to_key(const Value& x);
// The members of set data ("elements" unwrapped) as element keys.
Value normalize_set_elems(const Value& obj);
// The members of a set by name: its working data, else its declared value.
std::optional<Value> resolve_set_elems(GurobiCodeGenerator& g, const Value& set_name, const Value& working);
// The line of the range declaration that a dimension names (None for a range
// written in the dimension itself): where an end of it is not whole.
Value range_line(GurobiCodeGenerator& g, const Value& dim);
// The labels of a dimension (set members or range integers), and the start
// of a range dimension.
std::optional<Value> dim_labels(GurobiCodeGenerator& g, const Value& dim, const Value& working);
std::optional<std::int64_t> dim_start(const Value& dim, const Value& working);
// The first and last member of a range dimension (none for another kind),
// read as dim_labels reads them, without listing the members.
std::optional<std::pair<std::int64_t, std::int64_t>> dim_range(GurobiCodeGenerator& g, const Value& dim,
                                                               const Value& working);

// index key -> {field: value} of a tuple array, and index key -> member list
// of an array of tuple sets (named `name`; a value where a set belongs is a
// SemanticError in words, as the sparse back end words it).
Value tuple_array_records(const Value& data_value, const Value& field_names, const Value& index_values);
Value tuple_set_array_records(const Value& name, const Value& data_value, const Value& index_values);

// A key that addresses one cell: a list or tuple with one component per
// dimension, a tuple component exactly where the dimension is a set of tuples.
bool is_full_key(GurobiCodeGenerator& g, const Value& key, const Value& dims);

// Every leaf of nested list/tuple data with its position, depth first.
void flatten_positions(const Value& arr, std::vector<std::int64_t>& pos,
                       const std::function<void(const std::vector<std::int64_t>&, const Value&)>& leaf);

// Nested data of a parameter of two or more dimensions into `dict_val`:
// mapping levels give their keys, list levels the labels of their positions.
// Where a dimension's labels are known, the data must fit them: a list level
// of another length, a single value in place of a level, or a key that is not
// a label is a SemanticError naming the parameter.
struct Flattener {
  const Value& param_name;
  const Value& dims;
  // Per dimension: the labels of a set, or the ends of a range (a range's
  // members are never listed, so a long range costs nothing to check).
  const std::vector<std::optional<Value>>& labels_per_dim;
  const std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>>& ranges_per_dim;
  const std::vector<std::optional<std::int64_t>>& starts_per_dim;
  Value& dict_val;
  Value pos_to_label(std::size_t dim_idx, std::int64_t j, std::optional<std::size_t> provided_len) const;
  void flatten(const Value& node, std::size_t dim_idx, const std::vector<Value>& prefix) const;
};

// Small tests.
bool is_flat_kv(const Value& list);                 // ['a', 1, 'b', 2.5]
Value flat_kv_mapping(const Value& list);           // {'a': 1, 'b': 2.5}
Value first_array_key(const Value& mapping);        // None when every value is scalar
bool any_sequence_key(const Value& mapping);
bool any_sequence_value(const Value& mapping);
bool values_are_rows(const Value& mapping);
bool items_are_pairs(const Value& list);
bool rows_fit_range(const Value& list, __int128 expected_len);
// The printed forms of the members joined with ", ".
std::string member_reprs(const Value& members);
// A set of more than kJsonMembers members (numbers, texts, or tuples of
// them) as a JSON text that the script loads: Python reads it in a fraction
// of the time and memory that it takes to compile a list literal of a
// million members. nullopt for a smaller set, or other members (nested
// tuples, mappings): the caller writes the literal.
std::optional<std::string> members_json(const Value& members);
// A typed set's members as the script's list: members_json, else the list
// literal of member_reprs.
std::string members_list(const Value& members);
inline constexpr std::size_t kJsonMembers = 10000;

}  // namespace data
}  // namespace zarvo::gurobi
