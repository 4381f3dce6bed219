/*
 * Works out how low and high an expression of the model can go, whether it can vary continuously,
 * and which power of ten makes its numbers whole. A recursive walk applies interval arithmetic
 * from the leaves up: decision variables take their bounds from a table filled once, on first
 * need, by running the sparse back end's variable phase, data takes the extremes of its values,
 * and loop variables take the ranges pushed by the loop scopes open at that moment. Anything that
 * cannot be told becomes an empty end or an empty scale. A second route enumerates the open loops
 * and bounds left minus right separately for each binding.
 */
#include "gurobi/side_ranges.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <vector>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "rules/big_m.hpp"
#include "rules/numeric_rules.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;

namespace {

// Expression nodes nested deeper than this get an unknown range, which keeps the recursion of
// range_of off the end of the stack.
constexpr int kMaxDepth = 400;

// The scale has to be cleared by hand, because a default SideRange claims scale 1, that is, whole
// numbers.
SideRange unknown() {
  SideRange r;
  r.scale = std::nullopt;
  return r;
}

SideRange constant(double v) {
  SideRange r;
  r.low = r.high = v;
  r.scale = rules::scale_to_whole({v});
  return r;
}

// Value of a comparison or logical expression used as a number: 0 or 1, with the default scale of
// 1 and not continuous.
SideRange truth() {
  SideRange r;
  r.low = 0.0;
  r.high = 1.0;
  return r;
}

// Scales multiply in a product: a coefficient in tenths times one in hundredths needs 10 * 100 =
// 1000. A result above kMaxWholeScale is given up as unknown.
std::optional<double> times(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return std::nullopt;
  const double s = *a * *b;
  if (s > rules::kMaxWholeScale) return std::nullopt;
  return s;
}

// The larger scale serves both terms because each is a power of ten: 100 also makes whole whatever
// 10 does.
std::optional<double> plus_scale(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return std::nullopt;
  return std::max(*a, *b);
}

// a + sign * b, where sign is 1 or -1. Subtracting swaps the ends of b, so [1, 5] - [2, 3] gives
// [1 - 3, 5 - 2] = [-2, 3]. Each end is worked out by itself, so a side open at one end can still
// bound the other.
SideRange add(const SideRange& a, const SideRange& b, double sign) {
  SideRange r;
  const auto& b_low = sign > 0 ? b.low : b.high;
  const auto& b_high = sign > 0 ? b.high : b.low;
  if (a.low && b_low) r.low = *a.low + sign * *b_low;
  if (a.high && b_high) r.high = *a.high + sign * *b_high;
  r.continuous = a.continuous || b.continuous;
  r.scale = plus_scale(a.scale, b.scale);
  return r;
}

// The extremes of a product over two intervals lie at their corners: [-2, 3] * [4, 5] gives -8,
// -10, 12 and 15, hence [-10, 15].
SideRange product(const SideRange& a, const SideRange& b) {
  SideRange r;
  r.continuous = a.continuous || b.continuous;
  r.scale = times(a.scale, b.scale);
  const bool a_zero = a.low && a.high && *a.low == 0.0 && *a.high == 0.0;
  const bool b_zero = b.low && b.high && *b.low == 0.0 && *b.high == 0.0;
  // A factor fixed at zero gives zero even when the other factor is open, so this test has to come
  // before the one for bounded factors.
  if (a_zero || b_zero) {
    r.low = r.high = 0.0;
    return r;
  }
  // With any end open, both ends of the result stay open, since which corner is extreme depends on
  // the signs.
  if (!a.bounded() || !b.bounded()) return r;
  const double c[] = {*a.low * *b.low, *a.low * *b.high, *a.high * *b.low, *a.high * *b.high};
  r.low = *std::min_element(std::begin(c), std::end(c));
  r.high = *std::max_element(std::begin(c), std::end(c));
  // Finite ends can still overflow a double when multiplied; an infinite end is of no use as a
  // bound, so both are dropped.
  if (!std::isfinite(*r.low) || !std::isfinite(*r.high)) r.low = r.high = std::nullopt;
  return r;
}

// Smallest range that covers both arguments, for a value that may come from either. An end open in
// one of them is open in the result.
SideRange hull(const SideRange& a, const SideRange& b) {
  SideRange r;
  if (a.low && b.low) r.low = std::min(*a.low, *b.low);
  if (a.high && b.high) r.high = std::max(*a.high, *b.high);
  r.continuous = a.continuous || b.continuous;
  r.scale = plus_scale(a.scale, b.scale);
  return r;
}

// `its` is used as a set here: only the presence of the key counts, not the value stored under it.
bool is_loop_variable(const Value& its, const Value& name) {
  return its.is_dict() && its.as_dict().find(name) != nullptr;
}

}  // namespace

// Keeps only a reference, so the generator must outlive this object. The model is not read until a
// decision variable or each_pass first needs it.
SideRanges::SideRanges(GurobiCodeGenerator& g) : g_(g) {}

// Defined here and not in the header, because destroying columns_ needs the complete sparse
// generator type, which the header only declares.
SideRanges::~SideRanges() = default;

void SideRanges::build() {
  // Set before the work starts, so that a model which cannot be read is tried once and not again
  // at each lookup.
  built_ = true;
  try {
    // The sparse back end's own columns and bounds for the same model and
    // data; the variable phase alone, and the rows' derived bounds.
    columns_ = std::make_unique<sparse::SciPyCSCCodeGenerator>(g_.ast, g_.data_dict);
    sparse::SciPyCSCCodeGenerator& sg = *columns_;
    sg.script_text = false;
    sg.data_functions = true;  // the Gurobi back end takes functions of data
    sg.generate_data_declarations(sg.data_dict);
    sg.build_variables();
    sparse::Bounds tools = sg.bound_tools();
    // The decision variables of the model; a column belongs to every one whose
    // name it begins with, followed by "_" or "[" (the sparse spelling of an
    // element): a name that is also the start of another only widens a hull.
    std::unordered_set<std::string> declared;
    if (const Value* decls = g_.ast.get("declarations"))
      for (const Value& decl : decls->items()) {
        const std::string_view kind = node_type(decl);
        if ((kind == "dvar" || kind == "dvar_indexed") && field(decl, "name").is_str())
          declared.insert(field(decl, "name").as_str());
      }
    const auto& columns = sg.var_indices.items();
    for (const auto& [name, index] : columns) {
      const auto iv = tools.column_interval(name);
      const auto j = static_cast<std::size_t>(index);
      // A column without an entry in the integrality vector counts as continuous.
      const bool integral = sg.integrality && j < sg.integrality->size() && (*sg.integrality)[j] != 0;
      // Merges one column into the entry of its array. The first column sets the ends and later
      // ones widen them: [0, 5] then [2, 9] gives [0, 9]. Once an end is open it stays open, and a
      // single continuous column makes the whole array continuous.
      auto enter = [&](const std::string& base) {
        auto [it, fresh] = arrays_.try_emplace(base);
        ArrayInfo& info = it->second;
        if (fresh) {
          info.low = iv.first;
          info.high = iv.second;
        } else {
          info.low = info.low && iv.first ? std::optional<double>(std::min(*info.low, *iv.first)) : std::nullopt;
          info.high = info.high && iv.second ? std::optional<double>(std::max(*info.high, *iv.second)) : std::nullopt;
        }
        info.integral = info.integral && integral;
      };
      if (declared.count(name)) enter(name);
      // Tries each separator as the end of the array's name, since names may contain underscores
      // themselves: `x_a_1` is offered to both `x` and `x_a`, and is entered wherever that name is
      // declared.
      for (std::size_t at = 0; at < name.size(); ++at)
        if ((name[at] == '_' || name[at] == '[') && at > 0) {
          const std::string base = name.substr(0, at);
          if (declared.count(base)) enter(base);
        }
    }
  } catch (const SemanticError&) {
    // A model this reading cannot take gives no bounds: every logical row
    // then takes the form that needs none.
    arrays_.clear();
    // Cleared together with the table: each_pass takes a null columns_ as the sign that the model
    // could not be read.
    columns_.reset();
  } catch (const PyLikeError&) {
    arrays_.clear();
    columns_.reset();
  }
}

// Range of any element of the named variable. A name with no entry, which includes all names after
// a failed build, gives an unknown range.
SideRange SideRanges::variable(const std::string& base) {
  if (!built_) build();
  const auto it = arrays_.find(base);
  if (it == arrays_.end()) return unknown();
  SideRange r;
  r.low = it->second.low;
  r.high = it->second.high;
  r.continuous = !it->second.integral;
  r.scale = 1.0;
  // A continuous variable takes fractional values, so no power of ten makes the side whole.
  if (r.continuous) r.scale = std::nullopt;
  return r;
}

// Flattens nested lists and dicts with an explicit stack; the visiting order is irrelevant because
// only the extremes and the common scale are kept. [3, [0.5, 7]] gives low 0.5 and high 7. No
// numbers at all, or a single leaf that is not a number, makes the whole range unknown.
SideRange SideRanges::data_values(const Value& values) {
  std::vector<double> numbers;
  std::vector<Value> stack{values};
  bool other = false;
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    if (v.is_number()) {
      numbers.push_back(v.to_double());
    } else if (v.is_sequence()) {
      for (const Value& item : v.items()) stack.push_back(item);
    } else if (v.is_dict()) {
      for (const auto& [k, item] : v.as_dict().items()) {
        (void)k;
        stack.push_back(item);
      }
    } else {
      other = true;
    }
  }
  if (numbers.empty() || other) return unknown();
  SideRange r;
  r.low = *std::min_element(numbers.begin(), numbers.end());
  r.high = *std::max_element(numbers.begin(), numbers.end());
  if (!std::isfinite(*r.low) || !std::isfinite(*r.high)) return unknown();
  r.scale = rules::scale_to_whole(numbers);
  return r;
}

// Resolves an iterator to either numeric ends or a pointer to its members, never both. An inline
// range, or a name declared as one, has its ends folded; any other named set is looked up in the
// data and accepted only as a sequence.
SideRanges::Domain SideRanges::domain(const Value& entry, const Value& its) {
  const Value rng = field(entry, "range");
  const std::string_view kind = node_type(rng);
  Value start, end;
  if (kind == "range_specifier") {
    start = field(rng, "start");
    end = field(rng, "end");
  } else if (kind == "named_range" || kind == "named_set" || kind == "named_set_dimension") {
    const Value name = field(rng, "name");
    const Value decl = g_.find_declaration_by_name(name, nullptr);
    if (node_type(decl) != "range_declaration_inline") {
      const Value* data = g_.data_dict.is_dict() ? g_.data_dict.as_dict().find(name) : nullptr;
      Domain d;
      // Points into the generator's data without owning it, so the Domain should be used at once
      // and not stored.
      if (data && data->is_sequence()) d.data = data;
      return d;
    }
    start = field(decl, "start");
    end = field(decl, "end");
  } else {
    return {};
  }
  const auto a = g_.expressions().fold_data(start, its);
  const auto b = g_.expressions().fold_data(end, its);
  // One end alone is of no use to the callers, so both must fold.
  if (!a || !b) return {};
  return {a->to_double(), b->to_double(), nullptr};
}

// Multiplies the sizes of the iterators' domains, so one unknown domain makes the total unknown.
// The count is kept as a double because it is only multiplied with bounds.
std::optional<double> SideRanges::members(const Value& iterators, const Value& its) {
  if (!iterators.is_sequence()) return std::nullopt;
  double count = 1.0;
  for (const Value& entry : iterators.items()) {
    const Domain d = domain(entry, its);
    if (d.data) {
      count *= static_cast<double>(d.data->items().size());
    } else if (d.start && d.end) {
      // Counts the whole numbers between the ends: 1.5 to 4.2 holds 2, 3 and 4, so 4 - 2 + 1 = 3.
      // An empty range such as 5 to 3 would give -1 and is raised to 0.
      count *= std::max(0.0, std::floor(*d.end) - std::ceil(*d.start) + 1.0);
    } else {
      return std::nullopt;
    }
  }
  return count;
}

SideRange SideRanges::iterator_values(const Value& entry, const Value& its) {
  const Domain d = domain(entry, its);
  if (d.data) return data_values(*d.data);
  if (!d.start || !d.end) return unknown();
  SideRange r;
  r.low = std::ceil(*d.start);
  r.high = std::floor(*d.end);
  // An empty range collapses to its start, 5 to 3 becoming [5, 5], so that low never exceeds high
  // in the interval arithmetic.
  if (*r.high < *r.low) r.high = r.low;
  return r;
}

// The sizes of both stacks are recorded before anything is pushed, and the destructor cuts back to
// them, so scopes must close in the reverse order of opening. The group is pushed even when the
// iterators are not a sequence; each_pass then finds it and gives up.
SideRanges::LoopScope::LoopScope(SideRanges& r, const Value& iterators, const Value& its, const Value& filter)
    : r_(r), size_(r.loops_.size()), groups_(r.groups_.size()) {
  Value group = Value::dict();
  group.as_dict().set("type", Value::str("sum"));
  group.as_dict().set("iterators", iterators);
  if (!filter.is_none()) group.as_dict().set("index_constraint", filter);
  r_.groups_.push_back(std::move(group));
  if (!iterators.is_sequence()) return;
  for (const Value& entry : iterators.items()) {
    const Value var = field(entry, "iterator");
    if (var.is_str()) r_.loops_.emplace_back(var.as_str(), r_.iterator_values(entry, its));
  }
}

// Must be called while the LoopScopes around the comparison are open, as it reads their groups.
// Unlike difference, it subtracts coefficients column by column, so shared terms cancel: for x in
// [0, 10], x - x is [0, 0] here, but [-10, 10] when the sides are ranged apart.
std::optional<std::vector<Value>> SideRanges::each_pass(const Value& left, const Value& right, const Value& its,
                                                        const PassVisit& visit) {
  if (groups_.empty()) return std::nullopt;
  if (!built_) build();
  if (!columns_) return std::nullopt;
  // The loop variables, each bound once, and every variable of `its` among them.
  std::vector<Value> names;
  for (const Value& group : groups_) {
    const Value& iterators = field(group, "iterators");
    if (!iterators.is_sequence()) return std::nullopt;
    for (const Value& entry : iterators.items()) {
      const Value var = field(entry, "iterator");
      // Values are looked up by name, so a name bound by two loops would hide the outer value;
      // such nests are declined.
      if (!var.is_str() || std::find(names.begin(), names.end(), var) != names.end()) return std::nullopt;
      names.push_back(var);
    }
  }
  if (its.is_dict())
    for (const auto& [name, script] : its.as_dict().items()) {
      (void)script;
      // A variable in `its` that no open group binds would have no value during the walk.
      if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    }
  sparse::SciPyCSCCodeGenerator& sg = *columns_;
  sparse::Bounds bounds = sg.bound_tools();
  sparse::LinearForms forms = sg.linear_forms();
  std::vector<Value> values(names.size());
  // Descends one group per level, each binding extending the environment that the next group's
  // domains and filter are read in. Past the last group the environment holds one complete pass.
  std::function<void(std::size_t, const Value&)> walk = [&](std::size_t level, const Value& env) {
    if (level < groups_.size()) {
      sg.symbols().evaluator().each_binding(groups_[level], env,
                                            [&](const Value& inner) { walk(level + 1, inner); });
      return;
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      const Value* v = env.is_dict() ? env.as_dict().find(names[k]) : nullptr;
      // The same vector is refilled for every pass, so a visitor that wants to keep the values
      // must copy them.
      values[k] = v ? *v : Value();
    }
    rules::LinearRange range;
    try {
      sparse::LinearSide q = forms.accumulate_sum_to_dict(left, env);
      const sparse::LinearSide r = forms.accumulate_sum_to_dict(right, env);
      for (const auto& [name, v] : r.coeffs.items()) q.coeffs.add(name, -v);
      range = rules::linear_range(q.coeffs.items(), q.constant - r.constant,
                                  [&](const std::string& name) { return bounds.column_interval(name); });
    } catch (const SemanticError&) {
      return;  // this pass keeps the range of every pass
    } catch (const PyLikeError&) {
      return;
    }
    visit(values, range.low, range.high);
  };
  try {
    walk(0, Value::dict());
  } catch (const SemanticError&) {
    // Passes walked before the failure have already been visited, so the caller has to discard
    // what it collected when nothing is returned.
    return std::nullopt;
  } catch (const PyLikeError&) {
    return std::nullopt;
  }
  return names;
}

// Dispatches on the node's kind and combines the ranges of its operands. Kinds it does not know
// are folded as data, and give an unknown range if that fails.
SideRange SideRanges::range_of(const Value& node, const Value& its) {
  if (!node.is_dict() || depth_ > kMaxDepth) {
    if (node.is_number()) return constant(node.to_double());
    return unknown();
  }
  // A guard object restores the depth on each return path and also when an exception passes
  // through.
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(depth_);
  const std::string_view kind = node_type(node);
  if (kind == "number") {
    const Value v = field(node, "value");
    return v.is_number() ? constant(v.to_double()) : unknown();
  }
  if (kind == "boolean_literal") return truth();
  if (kind == "parenthesized_expression") return range_of(field(node, "expression"), its);
  if (kind == "uminus") {
    SideRange r = range_of(field(node, "value"), its);
    // Negation mirrors the interval, so the ends trade places before their signs change: [2, 5]
    // becomes [-5, -2]. Scale and continuity are unaffected.
    std::swap(r.low, r.high);
    if (r.low) r.low = -*r.low;
    if (r.high) r.high = -*r.high;
    return r;
  }
  if (kind == "and" || kind == "or" || kind == "not") return truth();
  if (kind == "name" || kind == "indexed_name") {
    const Value name = kind == "name" ? field(node, "value") : field(node, "name");
    // Tested before the declarations, so a loop variable hides a declared name that is spelled the
    // same. The search runs from the innermost loop outwards for the same reason.
    if (kind == "name" && is_loop_variable(its, name)) {
      for (auto it = loops_.rbegin(); it != loops_.rend(); ++it)
        if (name.is_str() && it->first == name.as_str()) return it->second;
      return unknown();
    }
    const std::string_view dk = node_type(g_.find_declaration_by_name(name, nullptr));
    // The subscripts of an indexed variable are not read; its array's hull stands for whichever
    // element is meant.
    if (dk == "dvar" || dk == "dvar_indexed") return variable(name_text(name));
    if (kind == "name") {
      if (auto v = g_.expressions().fold_data(node, its)) return constant(v->to_double());
      return unknown();
    }
    const Value* data = g_.data_dict.is_dict() ? g_.data_dict.as_dict().find(name) : nullptr;
    if (data) return data_values(*data);
    // Off unless value_range is running; otherwise an array written in the model gives an unknown
    // range here.
    if (read_inline_) {
      const Value decl = g_.find_declaration_by_name(name, nullptr);
      if (node_type(decl) == "parameter_inline_indexed")
        if (const Value* values = decl.get("value")) return data_values(*values);
    }
    return unknown();
  }
  if (is_add_link(node)) {
    // A chain a + b - c ...: along its left spine with a loop.
    return fold_add_chain(
        node, [&](const Value& operand) { return range_of(operand, its); },
        [](SideRange acc, bool minus, const SideRange& term) { return add(acc, term, minus ? -1.0 : 1.0); });
  }
  if (kind == "binop" || kind == "constraint") {
    const std::string op = sparse::op_of(node);
    if (op == ">=" || op == "<=" || op == "==" || op == "!=" || op == ">" || op == "<") return truth();
    const SideRange l = range_of(field(node, "left"), its);
    const SideRange r = range_of(field(node, "right"), its);
    if (op == "+") return add(l, r, 1.0);
    if (op == "-") return add(l, r, -1.0);
    if (op == "*") return product(l, r);
    // Division is handled only when the divisor is one known nonzero number; it then becomes a
    // product with the reciprocal.
    if (op == "/" && r.low && r.high && *r.low == *r.high && *r.low != 0.0) {
      SideRange q = product(l, constant(1.0 / *r.low));
      // A reciprocal such as 1/3 has no power of ten that makes it whole, so the scale survives
      // only division by 1 or -1.
      q.scale = std::fabs(*r.low) == 1.0 ? l.scale : std::nullopt;
      return q;
    }
    return unknown();
  }
  if (kind == "sum") {
    const Value body = sparse::unwrap_paren(field(node, "expression"));
    // Each iterator is entered under its own name as a placeholder, which is enough for the body's
    // names to be recognised as loop variables. The copy leaves the caller's dict unchanged.
    Value inner_its = data::copy_dict(its);
    const Value iterators = field(node, "iterators");
    if (iterators.is_sequence())
      for (const Value& entry : iterators.items()) {
        const Value var = field(entry, "iterator");
        if (!var.is_none()) inner_its.as_dict().set(var, var);
      }
    SideRange inner;
    {
      LoopScope scope(*this, iterators, its);
      inner = range_of(body, inner_its);
    }
    const std::optional<double> n = members(iterators, its);
    SideRange r;
    r.continuous = inner.continuous;
    r.scale = inner.scale;
    // Without a count the ends stay open, but continuity and scale still hold for the sum.
    if (!n) return r;
    // Terms a filter drops count as 0.
    if (inner.low) r.low = std::min(0.0, *n * *inner.low);
    // The unfiltered count is the most terms there can be, and 0 covers the case where none is
    // kept: 3 terms in [2, 5] give [0, 15], and 3 terms in [-4, -1] give [-12, 0].
    if (inner.high) r.high = std::max(0.0, *n * *inner.high);
    return r;
  }
  // The condition is not evaluated, so the result covers both branches.
  if (kind == "conditional") return hull(range_of(field(node, "then"), its), range_of(field(node, "else"), its));
  if (auto v = g_.expressions().fold_data(node, its)) return constant(v->to_double());
  return unknown();
}

// Saves the flag and puts it back instead of clearing it, so a call made while another is running
// does not switch inline reading off for the outer one.
SideRange SideRanges::value_range(const Value& node, const Value& its) {
  const bool reading = read_inline_;
  read_inline_ = true;
  SideRange r = range_of(node, its);
  read_inline_ = reading;
  return r;
}

// The sides are ranged independently, so the result may be wider than what the difference can
// really reach, but it still covers it.
SideRange SideRanges::difference(const Value& left, const Value& right, const Value& its) {
  return add(range_of(left, its), range_of(right, its), -1.0);
}

}  // namespace zarvo::gurobi
