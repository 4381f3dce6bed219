/*
 * Compiles loops and the expressions in their bodies, so that many combinations of loop values can
 * be run without reading the expression tree again. A LoopNest fixes the iterators' domains and
 * numbers the slots, outer names first; its frame holds the current values, and a CompiledExpr is
 * a vector of nodes whose leaves read those slots. Evaluation goes through fold_at, which adds
 * signed terms to a form, and eval_at, which produces a form of its own. A null or false result
 * from compiling or evaluating leaves the case to the general evaluator. Scratch forms belong to
 * the expression, so one object serves one evaluation at a time.
 */
#include "sparse/rows/compiled_loops.hpp"

#include <climits>
#include <cmath>
#include "core/errors.hpp"
#include "core/interrupt.hpp"

#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/whole_place.hpp"
#include "sparse/generator.hpp"
#include "sparse/rows/filter_ranges.hpp"
#include "sparse/script_text.hpp"
#include "sparse/node_access.hpp"
#include "sparse/eval/symbols.hpp"

namespace zarvo::sparse {

namespace {

// Bounds the recursion of build(), so that a very deep expression is refused instead of using up
// the stack. A chain of + and - is flattened in a loop and costs one level, however long it is.
constexpr int kMaxCompiledDepth = 200;

// The first match wins, and -1 means that the name is no loop value. The scan runs while nests and
// expressions are built; evaluation then works with the slot number found here.
int slot_of(const std::vector<Value>& names, const Value& name) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return static_cast<int>(k);
  return -1;
}

// An index value as column names spell it (see column_index_value).
void index_text_into(std::string& out, const Value& v) {
  if (v.is_int()) out += std::to_string(v.as_int());
  else column_index_into(out, v);
}

// An index "loop value + or - a whole number" (t - 1, i + 2) as a shifted
// slot; false for any other index.
bool shifted_dim(const Value& dim, const std::vector<Value>& names, CompiledExpr::Dim& d) {
  // A binop typed as boolean is no index arithmetic, so it is turned away before its operator is
  // looked at.
  if (!type_is(dim, "binop") || text_is(field(dim, "sem_type"), "boolean")) return false;
  const std::string op = op_of(dim);
  const Value left = field(dim, "left");
  const Value right = field(dim, "right");
  const std::string_view lt = node_type(left), rt = node_type(right);
  // The loop value has to stand on the left and the literal on the right: t - 1 and i + 2 match, 1
  // + t does not.
  if ((op != "+" && op != "-") || (lt != "name" && lt != "name_reference_index") ||
      (rt != "number" && rt != "number_literal_index"))
    return false;
  const int slot = slot_of(names, field(left, lt == "name" ? Key("value") : Key("name")));
  const Value amount = field(right, "value");
  // INT64_MIN has no positive counterpart in 64 bits, so negating it for a "-" below would
  // overflow.
  if (slot < 0 || !amount.is_int() || (op == "-" && amount.as_int() == INT64_MIN)) return false;
  d.slot = slot;
  d.shifted = true;
  // Both operators end up as an addition: t - 1 is kept as a shift of -1 and i + 2 as a shift of
  // 2. Evaluation then has a single sum to check for overflow.
  d.shift = op == "-" ? -amount.as_int() : amount.as_int();
  return true;
}

// The integer an index value spells as in a column name, if it is one.
bool whole_index(const Value& v, std::int64_t& out) {
  // A value that is not an integer is first converted the way column names do it, so a bool or a
  // whole float counts as the integer it spells.
  const Value w = v.is_int() ? v : column_index_value(v);
  if (!w.is_int()) return false;
  out = w.as_int();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames

const Value& LoopFrame::env() {
  // The dictionary is filled while env_ is none and afterwards returned as it stands. A slot
  // written later is not seen in it until env_ is reset, and a combination that needs no
  // environment does not pay for one.
  if (env_.is_none()) {
    env_ = Value::dict();
    DictData& d = env_.as_dict();
    d.reserve(names_.size());
    for (std::size_t k = 0; k < names_.size(); ++k) d.set(names_[k], slots[k]);
    // These entries carry their slot number because the slots of a sum's iterators lie past those
    // that names_ covers (see build_sum).
    for (const auto& [name, at] : inner_) d.set(name, slots[at]);
  }
  return env_;
}

// Fills `names` and `domains` in step, one entry per iterator in the order written. On false
// either may be partly filled, so the caller has to drop them.
bool LoopNest::fixed_domains(SciPyCSCCodeGenerator& gen, const Value& iterators, const std::vector<Value>& env_names,
                             const Value& env, std::vector<Value>& names, std::vector<LoopMembers>& domains) {
  if (!iterators.is_list()) return false;
  std::vector<Value> ranges;
  for (const Value& spec : iterators.items()) {
    if (!spec.is_dict()) return false;
    const Value* name = spec.get("iterator");
    const Value* rng = spec.get("range");
    if (!name || !name->is_str() || !rng) return false;
    // An iterator named twice is refused: make() looks slots up by name and would put both domains
    // on one slot.
    if (slot_of(names, *name) >= 0) return false;
    names.push_back(*name);
    ranges.push_back(*rng);
  }
  // A domain that could depend on another iterator or on the enclosing
  // environment is expanded the general way.
  std::vector<Value> all_names = env_names;
  // build_sum passes the loop values around the sum as env_names, with an empty env. A range such
  // as 1..i under a loop over i is therefore caught by this test and not by a failed lookup.
  all_names.insert(all_names.end(), names.begin(), names.end());
  for (const Value& rng : ranges)
    if (mentions(rng, all_names)) return false;
  try {
    for (const Value& rng : ranges) {
      if (std::optional<LoopMembers> whole = gen.domains().whole_members(rng, env, true)) {
        domains.push_back(std::move(*whole));
        continue;
      }
      Value d = gen.domains().dynamic_domain(rng, env);
      // Members are later reached by position, so a domain has to come out as a list or a tuple.
      if (!d.is_list() && !d.is_tuple()) return false;
      domains.push_back(LoopMembers::listed(std::move(d)));
    }
  } catch (const SemanticError&) {
    // A domain that cannot be read is expanded the general way, which raises
    // the error at its own point (and not at all when an enclosing domain
    // is empty).
    return false;
  } catch (const PyLikeError&) {
    return false;
  }
  return true;
}

[[noreturn]] void rethrow_for_forall(const LoopSizeError& error, const Value& forall) {
  // An error with of_range() set goes out unchanged. Another one is turned into the size error of
  // the forall itself, with the same number of members.
  if (error.of_range()) throw error;
  throw_forall_size_error(forall, Value(), error.members());
}

// Domains of 10, 20 and 30 members give 6000 combinations, and a nest without iterators counts as
// one. The product saturates, so a huge nest stays above the limit in make() instead of wrapping
// round to a small number.
std::uint64_t LoopNest::members() const {
  std::uint64_t n = 1;
  for (const auto& d : domains_) n = saturating_product(n, d.size());
  return n;
}

// Gives one range per iterator, in their order, or nullopt as soon as a listed domain is not a run
// of consecutive integers: {3, 4, 5} gives 3 to 5, while {3, 5} and {3, 3} end the search. An
// empty domain keeps the default WholeRange.
std::optional<std::vector<std::pair<Value, rules::WholeRange>>> LoopNest::whole_ranges() const {
  std::vector<std::pair<Value, rules::WholeRange>> out;
  for (std::size_t k = 0; k < domains_.size(); ++k) {
    const LoopMembers& d = domains_[k];
    rules::WholeRange range;
    if (d.is_whole()) {
      if (!d.empty()) range = {d.start(), d[d.size() - 1].as_int()};
    } else {
      Value previous;
      for (std::size_t j = 0; j < d.size(); ++j) {
        const Value v = d[j];
        if (!v.is_int() || (j && v.as_int() != previous.as_int() + 1)) return std::nullopt;
        previous = v;
      }
      if (!d.empty()) range = {d[0].as_int(), d[d.size() - 1].as_int()};
    }
    out.emplace_back(slot_names_[iterator_slots_[k]], range);
  }
  return out;
}

// The outer environment's names take the first slots in the dictionary's order, which rebind()
// relies on. Domains that cannot be fixed give nullopt; domains that can be fixed but have too
// many combinations throw.
std::optional<LoopNest> LoopNest::make(SciPyCSCCodeGenerator& gen, const Value& iterators, const Value& outer_env,
                                       const char* kind) {
  if (!outer_env.is_dict()) return std::nullopt;
  LoopNest nest;
  Value work = Value::dict();
  for (const auto& [k, v] : outer_env.as_dict().items()) {
    nest.slot_names_.push_back(k);
    nest.outer_values_.push_back(v);
    work.as_dict().set(k, v);
  }
  std::vector<Value> iterator_names;
  if (!fixed_domains(gen, iterators, nest.slot_names_, work, iterator_names, nest.domains_)) return std::nullopt;
  // The count is taken on the domains as written, before a call of narrow() can cut them down.
  if (const std::uint64_t members = nest.members(); members > kMaxModelCount)
    throw LoopSizeError(std::string("The ") + kind + " over " + loop_header_text(iterators), members);
  for (const Value& name : iterator_names) {
    // An iterator with the name of an outer value takes over that value's slot and so hides it.
    // With outer names n, i and iterators i, j, the iterator slots are 1 and 2, and the nest has
    // three slots.
    int s = slot_of(nest.slot_names_, name);
    if (s < 0) {
      nest.slot_names_.push_back(name);
      s = static_cast<int>(nest.slot_names_.size()) - 1;
    }
    nest.iterator_slots_.push_back(static_cast<std::size_t>(s));
  }
  return nest;
}

// Cuts domains_ in place, so it has to run before the nest is walked. The names are gathered in
// iterator order to match domains_ by position; the slots stay as they are. A true result is read
// in build_sum as the domains alone deciding the filter.
bool LoopNest::narrow(SciPyCSCCodeGenerator& gen, const Value& filter, const Value& outer_env) {
  std::vector<Value> names;
  for (const std::size_t at : iterator_slots_) names.push_back(slot_names_[at]);
  return narrow_domains_by_filter(gen.node_eval(), filter, names, domains_, env_dict(outer_env));
}

// Puts new outer values into a nest that is already laid out. The ranges need not be read again,
// since fixed_domains refused those that mention an outer name. The size is compared with
// outer_values_, because slot_names_ may hold iterators as well.
bool LoopNest::rebind(const Value& outer_env) {
  if (!outer_env.is_dict() || outer_env.as_dict().size() != outer_values_.size()) return false;
  std::size_t k = 0;
  // The names are compared before a value is written, so a refused environment leaves the nest as
  // it was. Their order counts: compiled expressions know the values by slot number, so {a, b}
  // does not match {b, a}.
  for (const auto& [key, v] : outer_env.as_dict().items())
    if (!(slot_names_[k++] == key)) return false;
  k = 0;
  for (const auto& [key, v] : outer_env.as_dict().items()) outer_values_[k++] = v;
  return true;
}

// The slots added for iterators start out as default values, and an iterator that took over an
// outer slot starts with the outer value. Whoever walks the nest has to set them before
// evaluating.
LoopFrame LoopNest::frame() const {
  std::vector<Value> values = outer_values_;
  values.resize(slot_names_.size());
  return LoopFrame(slot_names_, std::move(values));
}

// ---------------------------------------------------------------------------
// Compilation

std::unique_ptr<CompiledExpr> CompiledExpr::compile(SciPyCSCCodeGenerator& gen, const Value& expr,
                                                    const std::vector<Value>& slot_names, bool side) {
  std::unique_ptr<CompiledExpr> out(new CompiledExpr(gen));
  // The count starts with the caller's names and grows by one for each sum iterator in build_sum.
  // A frame used with this expression needs that many slots, not just one for each name.
  out->slot_count_ = slot_names.size();
  out->root_ = out->build(expr, slot_names, 0, side);
  // build() mostly stores a child's result without looking at it, so a refusal deep in the tree
  // shows up here and drops the whole expression.
  if (out->failed_ || out->root_ < 0) return nullptr;
  // One scratch form per node, found by the node's number, keeps the operands of nested chains and
  // products apart and lets their storage be used again for the next combination.
  out->scratch_.resize(out->nodes_.size());
  out->fold_scratch_.resize(out->nodes_.size());
  return out;
}

// A general node calls the evaluator, and an indexed variable without a grid finds its column by
// name. Either one rules the expression out. In a worker copy, positional_only_ closes the same
// two roads during evaluation.
bool CompiledExpr::parallel_safe() const {
  for (const Node& n : nodes_) {
    if (n.kind == Node::General) return false;
    if (n.kind == Node::IdxVar && !n.grid) return false;
  }
  return true;
}

// The copy has scratch forms and column hints of its own, so it shares neither with the original.
// An index outside the grid makes its evaluation give false, where the original would go on to
// look up the name.
std::unique_ptr<CompiledExpr> CompiledExpr::worker_copy() const {
  std::unique_ptr<CompiledExpr> out(new CompiledExpr(*this));
  out->positional_only_ = true;
  for (Node& n : out->nodes_) n.last_col = -1;
  return out;
}

// A sum of a constraint side: its domains fixed, its iterators new names;
// its body an evaluated expression under the iterators. A filter must read
// no loop value around the sum and be decided by narrowing the domains.
int CompiledExpr::build_sum(const Value& e, const std::vector<Value>& names, int depth) {
  const Value* iterators = e.get("iterators");
  const Value* body = e.get("expression");
  const Value filter = field(e, "index_constraint");
  // In a loop over n, sum(i in 1..9 : i < n) is refused, because the narrowed domain of i would
  // differ from one n to the next while the node keeps a single one.
  if (!iterators || !body || (!filter.is_none() && mentions(filter, names))) return fail();
  Node n;
  n.kind = Node::Sum;
  if (!LoopNest::fixed_domains(gen_, *iterators, names, Value::dict(), n.names, n.domains)) return fail();
  if (!filter.is_none() && !narrow_domains_by_filter(gen_.node_eval(), filter, n.names, n.domains, Value::dict())) return fail();
  std::vector<Value> inner = names;
  for (const Value& name : n.names) {
    // slot_of returns the first match, so with a repeated name the body would read the enclosing
    // loop's value instead of the sum's.
    if (slot_of(names, name) >= 0) return fail();
    n.at.push_back(slot_count_++);
    // Positions in `inner` have to equal slot numbers. If the loop has names a and b and an
    // earlier sum took slot 2, this iterator k gets slot 3, and `inner` becomes a, b, an empty
    // entry, k.
    inner.resize(n.at.back(), Value());
    inner.push_back(name);
  }
  // The body is built without folding, so a sum nested inside it makes the whole compilation fail.
  n.kids.push_back(build(*body, inner, depth + 1, false));
  return add(std::move(n));
}

// Children are added before their parent, so a node's kids have smaller numbers than the node.
// `fold` tells that the node was reached from the top of a constraint side through +, - and
// parentheses alone, which is where a sum may stand.
int CompiledExpr::build(const Value& e, const std::vector<Value>& names, int depth, bool fold) {
  if (failed_ || depth > kMaxCompiledDepth || !e.is_dict()) return fail();
  const std::string_view t = node_type(e);
  // Keeps the subtree as one slow leaf that eval_at hands to the evaluator for each combination.
  // fail(), in contrast, gives up the whole expression.
  auto general = [&] {
    Node n;
    n.kind = Node::General;
    n.node = e;
    return add(std::move(n));
  };
  // A ground subtree that no loop value reaches is evaluated once, here.
  auto constant = [&]() -> int {
    try {
      // The empty environment is enough because the callers have made sure that no loop name
      // occurs in the subtree. A result with coefficients is no constant and ends in fail().
      LinearForm f = gen_.eval_expr(e, Value::dict());
      if (f.coeffs.empty() && f.value.is_number()) {
        Node n;
        n.num = f.value.to_double();
        n.whole = f.value.is_int();
        // A whole number past 2^53 has no exact double: left to the general road.
        if (n.whole && !ColumnForm::exact_whole(f.value.as_int())) return fail();
        return add(std::move(n));
      }
    } catch (const SemanticError&) {
      // Left to the general road, which reports it per combination.
    } catch (const PyLikeError&) {
    }
    return fail();
  };

  if (t == "number") {
    const Value* v = e.get("value");
    if (!v || !v->is_number()) return fail();
    Node n;
    n.num = v->to_double();
    n.whole = v->is_int();
    // As a double, 9007199254740993 would turn into 9007199254740992, so such a literal is refused
    // instead of being rounded.
    if (n.whole && !ColumnForm::exact_whole(v->as_int())) return fail();
    return add(std::move(n));
  }
  if (t == "parenthesized_expression" || t == "uminus") {
    const Value* inner = e.get(t == "uminus" ? Key("value") : Key("expression"));
    if (!inner) return fail();
    // A parenthesis keeps the side's folding; a negation evaluates.
    int kid = build(*inner, names, depth + 1, fold && t != "uminus");
    Node n;
    n.kind = t == "uminus" ? Node::Neg : Node::Paren;
    n.kids.push_back(kid);
    return add(std::move(n));
  }
  if (t == "name") {
    const Value* v = e.get("value");
    if (!v || !v->is_str()) return fail();
    Node n;
    // The order of the lookups decides what a name means: a loop value hides a column of the same
    // name, and a column hides a constant from the data.
    if (int s = slot_of(names, *v); s >= 0) {
      n.kind = Node::Slot;
      n.slot = s;
      return add(std::move(n));
    }
    if (const std::int64_t* col = gen_.var_indices.find(v->as_str())) {
      n.kind = Node::Col;
      n.col = *col;
      return add(std::move(n));
    }
    return constant();
  }
  if (t == "indexed_name") {
    const Value* name = e.get("name");
    const Value* dims = e.get("dimensions");
    if (!name || !name->is_str() || !dims || !dims->is_list()) return fail();
    const Value decl = gen_.symbols().find_decl(*name);
    if (!type_is(decl, "dvar_indexed")) {
      // Without a loop name the element is the same for each combination and is read now.
      // Otherwise a direct read from the data is tried, and the evaluator is the fallback.
      if (!mentions(e, names)) return constant();
      const int at = param_at(e, decl, names);
      return at >= 0 ? at : general();
    }
    // Variables over one set of tuples have their own spellings.
    const Value ddims = field(decl, "dimensions");
    if (ddims.is_list() && ddims.items().size() == 1 && type_is(ddims.items()[0], "named_set_dimension")) {
      const Value set_decl = gen_.symbols().find_decl(field(ddims.items()[0], "name"));
      if (type_is(set_decl, "set_of_tuples") || type_is(set_decl, "set_of_tuples_external")) return general();
    }
    // An array with elements spelled in brackets is read by the lookup.
    if (gen_.respelled_arrays.count(name->as_str())) return general();
    Node n;
    n.kind = Node::IdxVar;
    // Column names are the array's name and its indices joined by underscores, so x[2][3] is
    // looked up as x_2_3. The part that does not change is made here, and column() appends the
    // rest.
    n.prefix = name->as_str() + "_";
    for (const Value& dim : dims->items()) {
      const std::string_view dt = node_type(dim);
      Dim d;
      if (dt == "name_reference_index" || dt == "name") {
        const Value ref = field(dim, dt == "name" ? Key("value") : Key("name"));
        d.slot = slot_of(names, ref);
        if (d.slot < 0) {
          // A name that is no loop value has to be a scalar or a tuple in the data, whose value is
          // then fixed for this expression. Anything else, such as a list, goes to the evaluator.
          const Value* data = gen_.data_dict.as_dict().find(ref);
          if (!data || !(data->is_number() || data->is_str() || data->is_tuple())) return general();
          d.value = *data;
        }
      } else if (dt == "number_literal_index" || dt == "number" || dt == "string_literal") {
        const Value* v = dim.get("value");
        if (!v) return general();
        d.value = *v;
      } else if (!shifted_dim(dim, names, d)) {
        return general();
      }
      n.dims.push_back(std::move(d));
    }
    // With a grid, column() can compute the column number without spelling a name. The node points
    // into the generator's column_grids, so that entry has to stay in place as long as the
    // expression is used.
    if (auto it = gen_.column_grids.find(name->as_str());
        it != gen_.column_grids.end() && it->second.lower.size() == n.dims.size())
      n.grid = &it->second;
    return add(std::move(n));
  }
  if (t == "binop") {
    if (text_is(field(e, "sem_type"), "boolean")) return fail();
    const std::string op = op_of(e);
    auto sum_operand = [](const Value& node) {
      return type_is(field(node, "left"), "sum") || type_is(field(node, "right"), "sum");
    };
    // Only the direct operands are looked at. In a + (sum ...) the parenthesis hides the sum, so
    // the node becomes a Chain, and the sum is reached by folding through the Paren.
    if (sum_operand(e)) {
      // A side's "+" or "-" with a sum operand: both operands expanded on
      // their own (a sum by its terms, another operand evaluated), then
      // added. Anywhere else, or with another operator, it is not compiled.
      if (!fold || (op != "+" && op != "-")) return fail();
      const Value* l = e.get("left");
      const Value* r = e.get("right");
      if (!l || !r) return fail();
      Node n;
      n.kind = Node::SumChain;
      for (const Value* operand : {l, r})
        n.kids.push_back(type_is(*operand, "sum") ? build_sum(*operand, names, depth + 1)
                                                  : build(*operand, names, depth + 1, false));
      n.subtract.push_back(op == "-");
      return add(std::move(n));
    }
    if (op == "+" || op == "-") {
      // The left spine of a chain a + b - c ..., as both the evaluator and
      // the side fold walk it (the fold stops at a node with a sum operand).
      std::vector<std::pair<const Value*, bool>> rights;
      const Value* spine = &e;
      while (type_is(*spine, "binop") && (op_of(*spine) == "+" || op_of(*spine) == "-") &&
             !(fold && sum_operand(*spine))) {
        const Value* r = spine->get("right");
        const Value* l = spine->get("left");
        if (!r || !l) return fail();
        rights.emplace_back(r, op_of(*spine) == "-");
        spine = l;
      }
      Node n;
      n.kind = Node::Chain;
      // When the walk stopped at a node with a sum operand, the rest of the spine becomes a
      // SumChain here: sum(...) + a + b gives a Chain whose first kid is the SumChain of sum(...)
      // + a.
      n.kids.push_back(build(*spine, names, depth + 1, fold));
      // The walk meets the operands from the right, so they are put back in written order. For a +
      // b - c it collects c, then b; the kids become a, b, c and `subtract` becomes false, true.
      // subtract[j - 1] thus belongs to kids[j].
      for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        n.kids.push_back(build(*it->first, names, depth + 1, fold));
        n.subtract.push_back(it->second);
      }
      return add(std::move(n));
    }
    if (op == "*") {
      const Value* l = e.get("left");
      const Value* r = e.get("right");
      if (!l || !r) return fail();
      Node n;
      n.kind = Node::Mul;
      // Both factors may contain variables as far as this step is concerned. A product of two
      // variables is turned away in eval_at, combination by combination.
      n.kids.push_back(build(*l, names, depth + 1, false));
      n.kids.push_back(build(*r, names, depth + 1, false));
      return add(std::move(n));
    }
    // A quotient goes to the evaluator with both of its operands, which also means that
    // parallel_safe() is false for the expression.
    if (op == "/") return general();
    return fail();
  }
  if (t == "sum") return fold ? build_sum(e, names, depth) : fail();
  // Comparisons, boolean and implication nodes are lowered by the general
  // road; other nodes are evaluated there too.
  static const char* kRefused[] = {"and", "or", "not", "implies", "boolean_literal", "constraint",
                                   "implication_constraint", "forall_constraint"};
  for (const char* k : kRefused)
    if (t == k) return fail();
  return general();
}

// An array parameter's element read straight from its data, where the
// lookup the evaluator makes comes down to that: a parameter over ranges
// only (no set positions to convert), held as nested lists of numbers (no
// mapping, no key/value list to rewrite), and no column spelled like one
// of its elements (the evaluator tries columns first). -1 otherwise.
int CompiledExpr::param_at(const Value& e, const Value& decl, const std::vector<Value>& names) {
  const std::string_view kind = node_type(decl);
  if (kind.rfind("parameter", 0) != 0) return -1;
  const Value name = field(e, "name");
  const Value ddims = field(decl, "dimensions");
  const Value dims = field(e, "dimensions");
  // Fewer indices than dimensions would name a row and not a number, so the counts have to agree.
  if (!ddims.is_list() || !dims.is_list() || ddims.items().size() != dims.items().size() || dims.items().empty())
    return -1;
  for (const Value& d : ddims.items())
    if (type_is(d, "named_set_dimension")) return -1;
  const DictData& data = gen_.data_dict.as_dict();
  if (data.find(std::string_view(name.as_str() + "__map"))) return -1;
  const Value* held = data.find(name);
  if (!held || !held->is_list()) return -1;
  // Nested lists as deep as the dimensions, numbers at the bottom.
  std::vector<const Value*> level{held};
  for (std::size_t depth = 0; depth < dims.items().size(); ++depth) {
    std::vector<const Value*> next;
    const bool last = depth + 1 == dims.items().size();
    for (const Value* v : level) {
      if (!v->is_list()) return -1;
      for (const Value& item : v->items()) {
        if (last ? !(item.is_int() || item.is_float()) : !item.is_list()) return -1;
        if (!last) next.push_back(&item);
      }
    }
    level = std::move(next);
  }
  const std::string prefix = name.as_str() + "_";
  if (gen_.var_names.may_have_prefix(prefix)) return -1;
  Node n;
  n.kind = Node::ParamAt;
  n.node = *held;
  // The prefix test above speaks for the columns that exist now. Their number is kept so that
  // param_value can tell when it has changed.
  n.columns = gen_.var_names.size();
  for (std::size_t k = 0; k < dims.items().size(); ++k) {
    const Value& dim = dims.items()[k];
    const std::string_view dt = node_type(dim);
    Dim d;
    if (dt == "name_reference_index" || dt == "name") {
      d.slot = slot_of(names, field(dim, dt == "name" ? Key("value") : Key("name")));
      // Unlike the index of a variable, an index named by a scalar from the data is not resolved
      // here; the caller then makes a general node.
      if (d.slot < 0) return -1;
    } else if (dt == "number_literal_index" || dt == "number") {
      const Value* v = dim.get("value");
      if (!v) return -1;
      d.value = *v;
    } else if (!shifted_dim(dim, names, d)) {
      return -1;
    }
    n.dims.push_back(std::move(d));
    n.starts.push_back(gen_.symbols().list_start(name, k));
  }
  return add(std::move(n));
}

bool CompiledExpr::param_value(const Node& n, LoopFrame& f, ColumnForm& out) const {
  // A column made since the compilation could be spelled like an element.
  if (gen_.var_names.size() != n.columns) return false;
  const Value* v = &n.node;
  for (std::size_t k = 0; k < n.dims.size(); ++k) {
    std::int64_t index;
    // Both other results end the direct read. An index that is no whole number has no position in
    // a list, and there is no road by name here as there is in column().
    if (n.dims[k].whole_at(f, index) != 1) return false;
    if (!v->is_list()) return false;
    const std::int64_t offset = whole_place(n.starts[k], v->items().size(), index);
    // A negative offset means that the list has no element for this index; the evaluator then
    // decides what becomes of the combination.
    if (offset < 0) return false;
    v = &v->items()[static_cast<std::size_t>(offset)];
  }
  if (!v->is_number()) return false;
  out.value = v->to_double();
  out.whole = v->is_int();
  return !out.whole || ColumnForm::exact_whole(v->as_int());
}

bool CompiledExpr::Dim::at(const LoopFrame& f, Value& out) const {
  if (slot < 0) {
    out = value;
    return true;
  }
  const Value& v = f.slots[static_cast<std::size_t>(slot)];
  if (!shifted) {
    out = v;
    return true;
  }
  // Index arithmetic on two integers, as the evaluator does it.
  std::int64_t sum = 0;
  if (!v.is_int() || __builtin_add_overflow(v.as_int(), shift, &sum)) return false;
  out = Value::integer(sum);
  return true;
}

// Gives 1 with the integer in `out`, 0 for a value that is no whole number but may still be
// spelled in a name, and -1 when a shift cannot be made. A slot holding 5 with a shift of -1 gives
// 1 and 4; a slot holding "a" gives 0 unshifted and -1 shifted. A shifted float gives -1 even if
// it is whole.
int CompiledExpr::Dim::whole_at(const LoopFrame& f, std::int64_t& out) const {
  const Value& v = slot < 0 ? value : f.slots[static_cast<std::size_t>(slot)];
  if (v.is_int()) {
    out = v.as_int();
    return shifted && __builtin_add_overflow(out, shift, &out) ? -1 : 1;
  }
  if (shifted) return -1;
  return whole_index(v, out) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Evaluation

bool CompiledExpr::column(const Node& n, LoopFrame& f, std::int64_t& col) const {
  // Whole-number indices inside the array's grid: the column by position,
  // the one its name would find (a bool and a whole float spell as the
  // integer). Anything else goes by the name.
  if (n.grid) {
    std::int64_t offset = 0;
    bool inside = true;
    for (std::size_t k = 0; k < n.dims.size() && inside; ++k) {
      std::int64_t v = 0;
      const int whole = n.dims[k].whole_at(f, v);
      // The road by name would fail as well, since Dim::at refuses the same shifts.
      if (whole < 0) return false;
      const std::int64_t place = whole == 1 ? n.grid->place(k, v) : -1;
      inside = place >= 0;
      // The last index runs fastest. In a grid of 3 by 4, places 1 and 2 give 1 * 4 + 2 = 6, so
      // the column is base + 6. A place of -1 spoils the offset, but `inside` then ends the loop
      // and the offset is not used.
      offset = offset * n.grid->size[k] + place;
    }
    if (inside) {
      col = n.grid->base + offset;
      return true;
    }
  }
  if (positional_only_) return false;
  // The frame's buffer is used again for each name, which saves an allocation per combination.
  std::string& buf = f.name_buffer;
  buf = n.prefix;
  for (std::size_t k = 0; k < n.dims.size(); ++k) {
    if (k) buf += '_';
    const Dim& d = n.dims[k];
    Value at;
    if (!d.at(f, at)) return false;
    index_text_into(buf, at);
  }
  // Loops mostly walk an array in its column order: the column after the
  // last one found is tried first, by its name, before the hash lookup.
  const ColumnNameList& names = gen_.var_names;
  const std::int64_t next = n.last_col + 1;
  // If x_1_4 was found at column 9, column 10 is tried for x_1_5. The full name is compared, so a
  // wrong guess costs a hash lookup but does not give a wrong column.
  if (n.last_col >= 0 && static_cast<std::size_t>(next) < names.size() && names.name_is(static_cast<std::size_t>(next), buf)) {
    col = next;
  } else {
    const std::int64_t* idx = gen_.var_indices.find(buf);
    if (!idx) return false;
    col = *idx;
  }
  n.last_col = col;
  return true;
}

// On true `out` holds this node's form and nothing of what it held before, unlike fold_at, which
// adds to it. On false its contents mean nothing, as an operand may already have been written
// there.
bool CompiledExpr::eval_at(int k, LoopFrame& f, ColumnForm& out) const {
  const Node& n = nodes_[static_cast<std::size_t>(k)];
  switch (n.kind) {
    case Node::Num:
      out.clear();
      out.value = n.num;
      out.whole = n.whole;
      return true;
    case Node::Slot: {
      const Value& v = f.slots[static_cast<std::size_t>(n.slot)];
      if (!v.is_number()) return false;
      out.clear();
      out.value = v.to_double();
      out.whole = v.is_int();
      return !out.whole || ColumnForm::exact_whole(v.as_int());
    }
    case Node::Col:
      out.clear();
      out.terms.emplace_back(n.col, 1.0);
      return true;
    case Node::IdxVar: {
      std::int64_t col;
      if (!column(n, f, col)) return false;
      out.clear();
      out.terms.emplace_back(col, 1.0);
      return true;
    }
    case Node::Paren:
      return eval_at(n.kids[0], f, out);
    case Node::Neg:
      if (!eval_at(n.kids[0], f, out)) return false;
      for (auto& t : out.terms) t.second *= -1.0;
      out.value = -out.value;
      return true;
    case Node::Chain: {
      if (!eval_at(n.kids[0], f, out)) return false;
      // This form belongs to node k, and the kids work in forms under their own numbers. An
      // operand can therefore be evaluated without disturbing the total that grows in `out`.
      ColumnForm& r = scratch_[static_cast<std::size_t>(k)];
      for (std::size_t j = 1; j < n.kids.size(); ++j) {
        if (!eval_at(n.kids[j], f, r)) return false;
        const bool sub = n.subtract[j - 1];
        for (const auto& [col, v] : r.terms) out.add(col, sub ? -v : v);
        if (!out.add_constant(sub ? -1.0 : 1.0, r)) return false;
      }
      return true;
    }
    case Node::Mul: {
      if (!eval_at(n.kids[0], f, out)) return false;
      ColumnForm& r = scratch_[static_cast<std::size_t>(k)];
      if (!eval_at(n.kids[1], f, r)) return false;
      if (!out.terms.empty() && !r.terms.empty()) return false;  // variable * variable
      // A product with a zero is an exact zero; of two whole numbers, whole.
      const bool whole = out.value == 0.0 || r.value == 0.0 || (out.whole && r.whole);
      // The variable is on the left: (x + 3) * 2 becomes 2x with a constant of 6. `whole` speaks
      // of the constant part alone, so x * 2.5, whose constant is 0, still counts as whole.
      if (!out.terms.empty()) {
        const double factor = r.value;
        const double v = out.value * factor;
        for (auto& t : out.terms) t.second *= factor;
        out.value = v;
      } else if (!r.terms.empty()) {
        // The mirrored case, 2 * (x + 3). The factor is read first because out.value is about to
        // be replaced, and the terms are taken over from the scratch form before they are scaled.
        const double factor = out.value;
        const double v = r.value * factor;
        out.assign_terms(r);
        for (auto& t : out.terms) t.second *= factor;
        out.value = v;
      } else {
        out.value = out.value * r.value;
      }
      out.whole = whole;
      // The test has to follow the product, because factors in range do not keep the result in
      // range: 2^30 * 2^30 is 2^60.
      return out.whole_fits();
    }
    case Node::ParamAt:
      out.clear();
      return param_value(n, f, out);
    case Node::Sum:
    case Node::SumChain:
      return false;  // side nodes: folded only
    case Node::General: {
      if (positional_only_) return false;
      try {
        LinearForm lf = gen_.eval_expr(n.node, f.env());
        if (!lf.value.is_number()) return false;
        out.clear();
        for (const auto& [name, v] : lf.coeffs) {
          const std::int64_t* idx = gen_.var_indices.find(name);
          // A coefficient has to belong to a known column, as the form refers to variables by
          // number.
          if (!idx) return false;
          out.terms.emplace_back(*idx, v);
        }
        out.value = lf.value.to_double();
        out.whole = lf.value.is_int();
        return !out.whole || ColumnForm::exact_whole(lf.value.as_int());
      } catch (const SemanticError&) {
        // This combination goes the general way, which raises the error
        // with the constraint's context.
        return false;
      } catch (const PyLikeError&) {
        return false;
      }
    }
  }
  return false;
}

// The terms of every combination of the sum's iterators, each evaluated and
// added with `sign`, in the order of the combinations.
bool CompiledExpr::run_sum(int at, LoopFrame& f, double sign, ColumnForm& out) const {
  // Terms go straight into `out`, so after a failure it may hold those of the combinations already
  // run, and the caller has to discard it.
  const Node& n = nodes_[static_cast<std::size_t>(at)];
  const std::size_t m = n.domains.size();
  // A sum over nothing is zero, so nothing is added and the call succeeds. The test comes first
  // because the first member of each domain is read below.
  for (const auto& d : n.domains)
    if (d.empty()) return true;
  ColumnForm& term = scratch_[static_cast<std::size_t>(at)];
  std::vector<std::size_t> pos(m, 0);
  for (std::size_t k = 0; k < m; ++k) f.slots[n.at[k]] = n.domains[k][0];
  // Gives the frame the iterators' names for as long as the sum runs. A failed evaluation leaves
  // the loop by break and not by return, so that unbind() is still reached.
  f.bind(n.names, n.at);
  bool ok = true;
  while (ok) {
    poll_interrupt();
    // The slots are written directly, so the frame has to be told before each evaluation; env()
    // would otherwise go on returning the dictionary of an earlier combination.
    f.changed();
    ok = eval_at(n.kids[0], f, term);
    if (!ok) break;
    for (const auto& [col, v] : term.terms) out.add(col, sign * v);
    if (!out.add_constant(sign, term)) {
      ok = false;
      break;
    }
    // Counts like an odometer with the last iterator fastest: domains {1, 2} and {5, 6} give (1,
    // 5), (1, 6), (2, 5), (2, 6). An iterator at its end goes back to its first member and passes
    // the step to the one on its left; when none is left, the sum is done.
    std::size_t k = m;
    bool more = false;
    while (k > 0) {
      --k;
      if (++pos[k] < n.domains[k].size()) {
        f.slots[n.at[k]] = n.domains[k][pos[k]];
        more = true;
        break;
      }
      pos[k] = 0;
      f.slots[n.at[k]] = n.domains[k][0];
    }
    if (!more) break;
  }
  f.unbind(m);
  return ok;
}

// Adds `sign` times the node to `out` without clearing it, and hands the sign down instead of
// building forms in between. In a - (b - c) with sign 1, b is reached with -1 and c with -1 * -1 =
// 1. On false `out` may be partly filled.
bool CompiledExpr::fold_at(int k, LoopFrame& f, double sign, ColumnForm& out) const {
  const Node& n = nodes_[static_cast<std::size_t>(k)];
  switch (n.kind) {
    case Node::Chain:
      if (!fold_at(n.kids[0], f, sign, out)) return false;
      for (std::size_t j = 1; j < n.kids.size(); ++j)
        if (!fold_at(n.kids[j], f, sign * (n.subtract[j - 1] ? -1.0 : 1.0), out)) return false;
      return true;
    case Node::Paren:
      return fold_at(n.kids[0], f, sign, out);
    case Node::Num:
      return out.add_constant(sign, n.num, n.whole);
    case Node::Slot: {
      const Value& v = f.slots[static_cast<std::size_t>(n.slot)];
      if (!v.is_number()) return false;
      // A whole loop value past 2^53 has no exact double.
      if (v.is_int() && !ColumnForm::exact_whole(v.as_int())) return false;
      return out.add_constant(sign, v.to_double(), v.is_int());
    }
    case Node::Col:
      out.add(n.col, sign * 1.0);
      return true;
    case Node::IdxVar: {
      std::int64_t col;
      if (!column(n, f, col)) return false;
      out.add(col, sign * 1.0);
      // Adds a zero carrying the sign, which leaves the constant's amount alone. It can matter for
      // a negative zero: -0.0 + 0.0 is 0.0.
      out.value += sign * 0.0;
      return true;
    }
    case Node::Sum:
      return run_sum(k, f, sign, out);
    case Node::SumChain: {
      // Each operand expanded into a part of its own: a sum by its terms, any
      // other operand evaluated; then the parts added with the sign.
      ColumnForm* parts[2] = {&scratch_[static_cast<std::size_t>(k)], &fold_scratch_[static_cast<std::size_t>(k)]};
      // Both scratch forms of this node are taken by the two parts, so an operand that is no sum
      // is evaluated into a form of its own first.
      ColumnForm evaluated;
      for (int side = 0; side < 2; ++side) {
        ColumnForm& part = *parts[side];
        part.clear();
        const int kid = n.kids[static_cast<std::size_t>(side)];
        if (nodes_[static_cast<std::size_t>(kid)].kind == Node::Sum) {
          // The part is collected with sign 1; the outer sign and the operator are applied when
          // the parts are added below.
          if (!run_sum(kid, f, 1.0, part)) return false;
        } else {
          if (!eval_at(kid, f, evaluated)) return false;
          for (const auto& [col, v] : evaluated.terms) part.add(col, v);
          part.value = evaluated.value;
          part.whole = evaluated.whole;
        }
      }
      // The operator affects the right part alone. For a - sum(...) folded with sign -1, a is
      // added with -1 and the sum with -1 * -1 = 1.
      const double factor = n.subtract[0] ? -1.0 : 1.0;
      for (const auto& [col, v] : parts[0]->terms) out.add(col, sign * v);
      if (!out.add_constant(sign, *parts[0])) return false;
      for (const auto& [col, v] : parts[1]->terms) out.add(col, sign * factor * v);
      return out.add_constant(sign * factor, *parts[1]);
    }
    default: {
      // The remaining kinds, such as a product or a negation, are evaluated whole and then added.
      // The result goes to fold_scratch_, because eval_at may use scratch_ under the same number
      // for the node's right operand.
      ColumnForm& t = fold_scratch_[static_cast<std::size_t>(k)];
      if (!eval_at(k, f, t)) return false;
      for (const auto& [col, v] : t.terms) out.add(col, sign * v);
      return out.add_constant(sign, t);
    }
  }
}

}  // namespace zarvo::sparse
