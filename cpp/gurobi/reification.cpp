/*
 * Writes the lines of a gurobipy script that tie a 0/1 variable to the truth of a comparison or of
 * an and/or/not tree, and hands back the script text that reads this truth. A comparison goes
 * through comparison_sides for the text of its sides, then emit_reify_comparison, which ranges the
 * difference left - right and picks exclusive-or rows, indicator constraints or big-M rows. Trees
 * are walked children first, so an operand's lines stand before the rows that use them. Output
 * goes through the shared generator g_, whose indent level, loop variables and name counters are
 * changed along the way; LoopGuard puts the loop state back. Because lines are written in call
 * order, a variable has to be declared before the rows naming it are added.
 */
#include "gurobi/reification.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "rules/big_m.hpp"
#include "rules/numeric_rules.hpp"
#include "gurobi/generator.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;
using sparse::unwrap_paren;

namespace {

// The recursive walks (depends_on_decision_var, truth_tree, implication_binary) count against one
// shared depth_, so a walk started from inside another has less than this left.
constexpr int kMaxWalkDepth = 400;

// The most members, over all its ranges, that a loop header through
// itertools.product may hold (a few MB of the script's memory).
constexpr std::uint64_t kProductHeaderMembers = 100000;

// ASCII letters, digits and the underscore only; a byte of a multi-byte character counts as the
// end of a word.
bool is_word_char(char ch) {
  return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `name` is the script name of a current iterator.
bool is_current_iterator(const Value& its, const std::string& name) {
  // Iterators that are not a dict mean no loop is current, so the answer is no rather than an
  // error.
  if (!its.is_dict()) return false;
  for (const auto& [k, v] : its.as_dict().items()) {
    (void)k;
    if (v.is_str() && v.as_str() == name) return true;
  }
  return false;
}

}  // namespace

// Looks for `var` as a whole word in script text: "i" is found in "range(i + 1)" but not in
// "range(n_i)", in "t.i" (an attribute) or in "d['i']" (a quoted key). The test is on text alone,
// so a word inside a longer string also counts; for LoopGuard that merely costs nested headers in
// place of a single one.
bool mentions_name(const std::string& text, const std::string& var) {
  for (std::size_t at = text.find(var); at != std::string::npos; at = text.find(var, at + 1)) {
    const bool before = at > 0 && (is_word_char(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '\'');
    const std::size_t end = at + var.size();
    const bool after = end < text.size() && (is_word_char(text[end]) || text[end] == '\'');
    if (!before && !after) return true;
  }
  return false;
}

// Writes the loop headers for `vars` over `ranges` and leaves the generator indented inside them;
// the destructor closes them. The two lists are parallel, ranges[k] belonging to vars[k]. The
// sizes and the indent are recorded before anything is written, as they are what the destructor
// goes back to.
Reification::LoopGuard::LoopGuard(GurobiCodeGenerator& g, const std::vector<std::string>& vars,
                                  const std::vector<std::string>& ranges, bool with_filters)
    : g_(g), level_(g.indent_level), real_size_(g.real_loop_vars.size()), context_size_(g.loop_context.size()) {
  // A sum's filter stands after its own loop variable's header: nested loops
  // where one of the scope's sums has a filter, one header otherwise.
  bool nested = false;
  if (with_filters)
    for (const auto& filter : g.scope_filters)
      if (contains(vars, filter.first)) nested = true;
  // itertools.product evaluates its arguments before the first pass, so a range reading an earlier
  // loop variable would be worked out before that variable is bound. Such ranges need nested
  // headers.
  for (std::size_t k = 1; k < vars.size() && !nested; ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (mentions_name(ranges[k], vars[j])) nested = true;
  // itertools.product holds every member of every range before its first
  // pass (all of a long range behind an empty one as well): one header over
  // it only where the ranges are known to be few, nested loops otherwise.
  std::uint64_t members = 0;
  // The budget left is compared rather than the sum, so a huge count cannot overflow: `members`
  // stays at or below the limit and the subtraction does not wrap. With ranges of 60000 and 50000
  // members the first leaves 40000, the second exceeds it and the loops are nested. A range whose
  // count is not known nests them as well.
  for (std::size_t k = 0; k < ranges.size() && !nested; ++k) {
    const auto known = g.range_text_members.find(ranges[k]);
    nested = known == g.range_text_members.end() || known->second > kProductHeaderMembers - members;
    if (!nested) members += known->second;
  }
  auto filter_after = [&](const std::string& var) {
    if (!with_filters) return;
    for (const auto& [last, text] : g_.scope_filters)
      if (last == var) {
        // Each filter opens a level of its own, so the next header and the body land inside the
        // `if`.
        g_.add_code_line("if " + text + ":");
        g_.indent_level += 1;
      }
  };
  if (vars.size() == 1 || nested) {
    // Nested headers visit the same combinations in the same order as one product header, the last
    // variable changing fastest, so either form can stand for the other.
    for (std::size_t k = 0; k < vars.size(); ++k) {
      g_.add_code_line("for " + vars[k] + " in " + ranges[k] + ":");
      g_.indent_level += 1;
      filter_after(vars[k]);
    }
  } else if (!vars.empty()) {
    std::string names, iterables;
    for (std::size_t k = 0; k < vars.size(); ++k) {
      names += (k ? ", " : "") + vars[k];
      iterables += (k ? ", " : "") + ranges[k];
    }
    // The import is written next to the header that needs it; Python takes a repeated import
    // without harm.
    g_.add_code_line("import itertools  # needed for multi-index forall");
    g_.add_code_line("for " + names + " in itertools.product(" + iterables + "):");
    g_.indent_level += 1;
  }
  // Recording the variables as real loop variables makes active_scope_iterators pass over them, so
  // code written inside this guard does not open the same loops again. The context number comes
  // from a counter that is not turned back here, which keeps two guards' numbers apart.
  for (const std::string& v : vars) g_.real_loop_vars.push_back(v);
  g_.loop_context.push_back(++g_.loop_context_counter);
}

// Setting the indent back to the recorded level closes headers and filter lines together, however
// many were written. Cutting the vectors to their old sizes relies on guards ending in the reverse
// order of their creation.
Reification::LoopGuard::~LoopGuard() {
  g_.indent_level = level_;
  g_.real_loop_vars.resize(real_size_);
  g_.loop_context.resize(context_size_);
}

// Gives the iterators that are in scope for the expression but that no loop in the script binds
// yet, with their ranges in a parallel list. Names in `local`, names already bound by a real loop
// and names that are not current script names are left out. Two empty lists tell the caller that
// no loop has to be opened.
std::pair<std::vector<std::string>, std::vector<std::string>> Reification::active_scope_iterators(
    const Value& its, const std::vector<std::string>& local) {
  std::vector<std::string> vars, ranges;
  if (!g_.active_iterator_ranges) return {vars, ranges};
  for (const auto& [k, v] : g_.active_iterator_ranges->as_dict().items()) {
    const std::string name = name_text(k);
    if (contains(local, name) || contains(g_.real_loop_vars, name) || !is_current_iterator(its, name)) continue;
    vars.push_back(name);
    ranges.push_back(name_text(v));
  }
  return {vars, ranges};
}

// Python needs the trailing comma to read a single name as a tuple: one variable gives "(i,)", two
// give "(i, j)". Writers and readers of a keyed dict both take their key from here, so the two
// stay alike.
std::string Reification::format_scope_key_expr(const std::vector<std::string>& scope_vars) {
  if (scope_vars.size() == 1) return "(" + scope_vars[0] + ",)";
  std::string out = "(";
  for (std::size_t k = 0; k < scope_vars.size(); ++k) out += (k ? ", " : "") + scope_vars[k];
  return out + ")";
}

// Gives the list and its length as script texts. A record without scope variables names plain
// variables (len_var); one with them names dicts (len_name), both read at the same key.
std::pair<std::string, std::string> Reification::comparison_sum_accessors(const ComparisonSumRecord& meta) {
  if (meta.scope_vars.empty()) return {meta.list_name, meta.len_var.value_or(meta.list_name + "_len")};
  const std::string key = format_scope_key_expr(meta.scope_vars);
  return {meta.list_name + "[" + key + "]", meta.len_name.value_or(meta.list_name + "_len") + "[" + key + "]"};
}

// The scope names of the record are translated to the iterator names current at the place of use,
// and a name without a translation stays as it is. With name "e", scope [i] and i written as
// "i_1", the result is "e[(i_1,)]". The errors thrown carry the wording of Python's own.
std::string Reification::comparison_expr_accessor(const Value& meta, const Value& current_iterators) {
  if (!meta.is_dict()) throw AttributeError(std::string("'") + meta.type_name() + "' object has no attribute 'get'");
  const Value scope = meta.get_or("scope_vars", Value());
  std::vector<std::string> texts;
  if (scope.truthy()) {
    if (!scope.is_sequence()) throw TypeError(std::string("'") + scope.type_name() + "' object is not iterable");
    for (const Value& var : scope.items()) {
      const Value* mapped = current_iterators.is_dict() ? current_iterators.as_dict().find(var) : nullptr;
      texts.push_back(py_str(mapped ? *mapped : var));
    }
  }
  const std::string name = py_str(at(meta, "name"));
  return texts.empty() ? name : name + "[" + format_scope_key_expr(texts) + "]";
}

// Negative zero equals 0.0, so it is written "0" as well. The equality rows pass -0.0 here when
// the band is 0, and emit_reify_comparison searches for that plain "0" in its row texts.
std::string Reification::number(double v) { return v == 0.0 ? std::string("0") : float_repr(v); }

// Works out how far apart the two states of a comparison are held, from the range of left - right.
// The gaps above and below zero are kept separately because the fit to the range can give them
// different sizes.
Reification::Separation Reification::separation_of(const SideRange& d) {
  Separation s;
  s.gap = EPS;
  // Equal means equal (within the solver's tolerance): a band of EQ_TOL would
  // let a binary stand for an equality that does not hold, and the point
  // returned could break the model's own equality.
  s.band = 0.0;
  // With scale 4 the values step by 0.25, so the gap is the smaller of EPS and 0.25.
  if (!d.continuous && d.scale) {
    // Whole-valued in units of 1/scale: no value lies strictly between two
    // units, so a separation of EPS is exact when a unit is no smaller, and
    // one unit is exact otherwise.
    s.gap = std::min(EPS, 1.0 / *d.scale);
  }
  const rules::Gap fitted = rules::fitted_gap({s.gap, s.gap}, d.low, d.high);
  s.above = fitted.above;
  s.below = fitted.below;
  return s;
}

// Starts from the gap for the whole range and, inside loops, looks for passes whose own range
// calls for a smaller one. Those passes go into a dict written into the script, and above_at or
// below_at becomes a lookup in it with the common gap as default. Where no table can be built, the
// common gap stands for every pass.
Reification::Separation Reification::separation_at(const std::string& op, const Value& left, const Value& right,
                                                   const SideRange& d, double rounding, const Value& its) {
  Separation s = separation_of(d);
  // A whole-valued side has no value between 0 and its gap, and a range on
  // one side of 0 fits the gap of every pass already; ">=" and "<" read
  // their comparison from `below` alone, ">" and "<=" from `above`.
  if (!d.continuous && d.scale) return s;
  // For "==" and "!=" both gaps are candidates. For ">" over a difference in -3..5 only the one
  // above is, since ">" does not read the gap below.
  const bool fit_above = op != ">=" && op != "<" && !(d.low && *d.low > 0.0);
  const bool fit_below = op != ">" && op != "<=" && !(d.high && *d.high < 0.0);
  if (!fit_above && !fit_below) return s;
  std::vector<std::string> above, below;
  // Makes one dict entry, such as "(1, 'a'): 0.0005", or nothing when a value cannot be written as
  // a key.
  auto entry = [](const std::vector<Value>& values, double gap) -> std::optional<std::string> {
    std::string key = "(";
    for (std::size_t k = 0; k < values.size(); ++k) {
      const Value& v = values[k];
      // The script's loop variables hold whole numbers, texts and numbers.
      if (!(v.is_int() || v.is_float() || v.is_str())) return std::nullopt;
      key += (k ? ", " : "") + sparse::script_literal(v);
    }
    return key + (values.size() == 1 ? ",)" : ")") + ": " + number(gap);
  };
  // Cleared when a pass needing a smaller gap cannot be keyed. A table lacking that pass would
  // silently hand it the default, so no table is written at all.
  bool keyed = true;
  const auto names = g_.side_ranges().each_pass(
      left, right, its,
      [&](const std::vector<Value>& values, std::optional<double> low, std::optional<double> high) {
        SideRange pass{low, high};
        pass.widen(rounding);
        const rules::Gap own = rules::fitted_gap({s.gap, s.gap}, pass.low, pass.high);
        // A pass is entered where its own gap is smaller than the common one; the rest are
        // answered by the default of the lookup, which keeps the table short.
        for (auto [fit, gap, hull, out] : {std::tuple{fit_above, own.above, s.above, &above},
                                           std::tuple{fit_below, own.below, s.below, &below}})
          if (fit && gap < hull) {
            if (auto text = entry(values, gap)) out->push_back(std::move(*text));
            else keyed = false;
          }
      });
  if (!names || !keyed || (above.empty() && below.empty())) return s;
  std::vector<std::string> script_names;
  for (const Value& name : *names) {
    // The lookup key has to be spelled with the script's names for the loop variables, in the
    // order in which the entries list their values. One name without a script text makes the table
    // unreadable, so it is dropped.
    const Value* script = its.is_dict() ? its.as_dict().find(name) : nullptr;
    if (!script || !script->is_str()) return s;
    script_names.push_back(script->as_str());
  }
  const std::string key = format_scope_key_expr(script_names);
  std::vector<std::string> lines;
  // Queues a dict under a fresh number and returns the text that reads it, for instance
  // "_zv_gap_above_1.get((i,), 0.001)".
  auto table = [&](const char* side, const std::vector<std::string>& entries, double every) {
    const std::string name = "_zv_gap_" + std::string(side) + "_" + std::to_string(++g_.gap_table_counter);
    lines.push_back(name + " = {  # the passes whose side lies next to its constant");
    for (const std::string& e : entries) lines.push_back("    " + e + ",");
    lines.push_back("}");
    lines.push_back("");
    return name + ".get(" + key + ", " + number(every) + ")";
  };
  if (!above.empty()) s.above_at = table("above", above, s.above);
  if (!below.empty()) s.below_at = table("below", below, s.below);
  // The tables are not added in place because a LoopGuard may be open here, and lines written
  // inside it would build the dict again in each pass.
  g_.insert_at_head(lines);
  return s;
}

// The first text is the constant left - right is held against when the binary is 1, the second
// when it is 0. For ">" that is at least `above` at 1 and at most 0 at 0; for "<" it is at most
// -below at 1 and at least 0 at 0. The rows in emit_reify_comparison supply the direction, so the
// two must be changed together.
Reification::Readings Reification::readings(const std::string& op, const Separation& s) {
  if (op == ">=") return {"0", s.minus_below_text()};
  if (op == ">") return {s.above_text(), "0"};
  if (op == "<=") return {"0", s.above_text()};
  if (op == "<") return {s.minus_below_text(), "0"};
  // "==" / "!=": the band; apart above (and below, by s.below)
  return {number(s.band), s.above_text()};
}

// Needs a range with both ends, as they are read without a check; emit_reify_comparison tests
// bounded() first. The larger size counts, so -3..12 is covered from 12.
double Reification::big_m(const SideRange& d) {
  return rules::big_m_cover(std::max(std::fabs(*d.low), std::fabs(*d.high)));
}

// A null result marks "==", "!=" and unknown operators, and callers use it to choose their branch.
const char* Reification::inequality_tag(const std::string& op) {
  if (op == ">=") return "ge";
  if (op == ">") return "gt";
  if (op == "<=") return "le";
  if (op == "<") return "lt";
  return nullptr;
}

// Cuts the subscript off, since a helper variable needs a plain Python name: "_cmp_expr_3[(i,)]"
// with "_eq_side" gives "_cmp_expr_3_eq_side". In a loop that name is bound anew in each pass,
// which works because the rows using it are added in the same pass.
std::string Reification::side_name(const std::string& aux, const std::string& suffix) {
  const std::size_t at = aux.find('[');
  return (at == std::string::npos ? aux : aux.substr(0, at)) + suffix;
}

// Returns the rows as lines for the caller to add, while gap tables and integer-column notes go to
// the generator at once. `aux` has to be declared in the script before these lines. With
// bind_prefix_ set, rows take the implication's names and spelling and the explaining comment line
// is left out.
std::vector<std::string> Reification::emit_reify_comparison(const Value& node, const ComparisonSides& sides,
                                                            const std::string& op, const std::string& aux,
                                                            const Value& its) {
  const std::string &left = sides.left, &right = sides.right;
  const std::string shown = "# Reify (" + left + " " + op + " " + right + ") -> " + aux;
  if (sides.truths && (op == "==" || op == "!=")) {
    // Two 0/1 values a and b: aux is their exclusive or for "!=" and its
    // complement for "==", written as the four rows that cut off every
    // other 0/1 point.
    std::vector<std::string> lines = {shown};
    const std::string tag = (op == "!=" ? "_xor_" : "_eqv_") + aux + "_";
    // The parentheses keep a side whole when a row subtracts it.
    const std::string a = "(" + left + ")", b = "(" + right + ")";
    // For "!=" with a = b = 1 the last row gives aux <= 0, and with a = 1, b = 0 the second gives
    // aux >= 1. For "==" with a = b = 0 the first row gives aux >= 1, and with a = 1, b = 0 the
    // second gives aux <= 0.
    const std::vector<std::string> rows =
        op == "!=" ? std::vector<std::string>{aux + " <= " + a + " + " + b, aux + " >= " + a + " - " + b,
                                              aux + " >= " + b + " - " + a, aux + " <= 2 - " + a + " - " + b}
                   : std::vector<std::string>{aux + " >= 1 - " + a + " - " + b, aux + " <= 1 - " + a + " + " + b,
                                              aux + " <= 1 + " + a + " - " + b, aux + " >= " + a + " + " + b + " - 1"};
    for (std::size_t k = 0; k < rows.size(); ++k)
      lines.push_back("model.addConstr(" + rows[k] + ", name=" +
                      g_.constraints().format_name_expr("aux", tag + std::to_string(k + 1)) + ")");
    return lines;
  }
  // The range is that of left minus right, the sign convention of all rows below. It is widened by
  // the rounding of the sides before the gap and M are derived, so that both take the rounding
  // into account.
  SideRange d = g_.side_ranges().difference(at(node, "left"), at(node, "right"), its);
  d.widen(sides.rounding);
  const Separation sep = separation_at(op, at(node, "left"), at(node, "right"), d, sides.rounding, its);
  const std::string L = left, R = right, b = aux;
  // Rows of a comparison inside an implication's truth tree take the names of
  // the implication ("c0_aux_ge_cmp_b1_c0"), the others "aux_reify_ge1_..."
  auto bind_suffix = [](std::string suffix) {
    // Counts on suffixes beginning with the seven characters "_reify_". "_reify_ge1_" becomes
    // "_aux_ge1_" and then "_aux_ge_", while "_reify_eq5_" is not in the table and stays
    // "_aux_eq5_".
    suffix.replace(0, 7, "_aux_");  // "_reify_" -> "_aux_"
    static const std::pair<const char*, const char*> kRows[] = {
        {"_aux_ge1_", "_aux_ge_"}, {"_aux_ge2_", "_aux_ge_relax_"}, {"_aux_gt1_", "_aux_gt_"},
        {"_aux_gt2_", "_aux_gt_relax_"}, {"_aux_le1_", "_aux_le_"}, {"_aux_le2_", "_aux_le_relax_"},
        {"_aux_lt1_", "_aux_lt_"}, {"_aux_lt2_", "_aux_lt_relax_"}};
    for (const auto& [from, to] : kRows)
      if (suffix == from) return std::string(to);
    return suffix;
  };
  auto name = [&](const std::string& suffix) {
    if (bind_prefix_) return g_.constraints().format_name_expr(*bind_prefix_, bind_suffix(suffix) + b);
    return g_.constraints().format_name_expr("aux", suffix + b);
  };
  auto row = [&](std::string relation, const std::string& suffix) {
    if (!bind_prefix_) return "model.addConstr(" + relation + ", name=" + name(suffix) + " )";
    // The implication's rows read "L - R >= -M ..." where the reading is 0 on
    // the first row of ">=", "L - R <= M ..." on the first row of "<=" and
    // the second of ">", and "-0 - M" on the lower rows of "=="; the second
    // row of "<" keeps its "0 - M" and the upper rows of "==" their "0 + M".
    static const std::tuple<const char*, const char*, const char*> kTexts[] = {
        {"_reify_ge1_", " >= 0 - ", " >= -"}, {"_reify_le1_", " <= 0 + ", " <= "},
        {"_reify_gt2_", " <= 0 + ", " <= "},  {"_reify_eq3_", " >= 0 - ", " >= -0 - "},
        {"_reify_eq4_", " >= 0 - ", " >= -0 - "}};
    // Changes the spelling and not the meaning: " >= 0 - 12.0 * (1 - z)" becomes " >= -12.0 * (1 -
    // z)". Where the constant is not a plain 0 the text is not found and the row stays as it was.
    for (const auto& [row_suffix, from, to] : kTexts)
      if (suffix == row_suffix)
        if (const std::size_t at = relation.find(from); at != std::string::npos)
          relation.replace(at, std::string(from).size(), to);
    return "model.addConstr(" + relation + ", name=" + name(suffix) + ")";
  };
  // The binary at 1 holds "L - R" on the comparison's side of the constant,
  // at 0 on the other side, the two held `gap` apart (readings()).
  if (!d.bounded()) {
    // A side without a finite bound: indicator constraints, which need no M.
    std::vector<std::string> lines;
    if (!bind_prefix_) lines.push_back(shown + " with indicators (a side has no finite bound)");
    auto ind = [&](const std::string& var, int when, const std::string& relation, const std::string& suffix) {
      lines.push_back("model.addGenConstrIndicator(" + var + ", " + std::to_string(when) + ", " + relation +
                      ", name=" + name(suffix) + ")");
    };
    // N is the negated D, which lets a lower limit on the far side of zero be written in the same
    // form as one on the near side.
    const std::string D = L + " - " + R, N = R + " - " + L;
    const Readings rd = readings(op, sep);
    if (const char* tag = inequality_tag(op)) {
      const bool above = op[0] == '>';
      // The first constraint binds when the binary is 1 and the second when it is 0, so the
      // comparison and its opposite are both enforced. Without the second, the binary could be 0
      // while the comparison holds.
      ind(b, 1, D + (above ? " >= " : " <= ") + rd.holds, "_reify_" + std::string(tag) + "1_");
      ind(b, 0, D + (above ? " <= " : " >= ") + rd.fails, "_reify_" + std::string(tag) + "2_");
    } else if (op == "==" || op == "!=") {
      const bool eq = op == "==";
      const std::string tag = eq ? "_reify_eq" : "_reify_neq";
      // Equal (|L - R| within the band) where the binary says so; apart by
      // at least `apart` on one of two sides where it says otherwise.
      const int equal_when = eq ? 1 : 0;
      ind(b, equal_when, D + " <= " + rd.holds, eq ? "_reify_eq1_" : "_reify_neq_eq1_");
      ind(b, equal_when, N + " <= " + rd.holds, eq ? "_reify_eq2_" : "_reify_neq_eq2_");
      const std::string S = side_name(b, eq ? "_eq_side" : "_neq_side");
      const std::string O = side_name(b, eq ? "_eq_other" : "_neq_other");
      g_.note_integer_column();
      lines.push_back(S + " = model.addVar(vtype=GRB.BINARY)");
      g_.note_integer_column();
      lines.push_back(O + " = model.addVar(vtype=GRB.BINARY)");
      // The sides are apart when exactly one of S and O is 1, and equal when both are 0. A single
      // side binary would not do with indicators: one of its two values would force the sides
      // apart even where they have to be equal.
      lines.push_back(row(S + " + " + O + " == " + (eq ? "1 - " + b : b), tag + "_pick_"));
      ind(S, 1, D + " >= " + rd.fails, tag + (eq ? "5_" : "1_"));
      ind(O, 1, N + " >= " + sep.below_text(), tag + (eq ? "6_" : "2_"));
    } else {
      lines.push_back(row(b + " == 0", "_reify_unk_"));
    }
    return lines;
  }
  // One M serves both directions, as it covers the larger size of the two ends of the range.
  const std::string M = float_repr(big_m(d));
  std::vector<std::string> lines;
  if (!bind_prefix_) lines.push_back(shown + " with M=" + M);
  const std::string D = L + " - " + R, N = R + " - " + L;
  const Readings rd = readings(op, sep);
  const std::string T = rd.holds, F = rd.fails;
  if (const char* tag = inequality_tag(op)) {
    // ">=" and ">" hold D above the constant where the binary is 1, "<=" and
    // "<" below it; only their readings (rd) and row names differ.
    const std::string name1 = "_reify_" + std::string(tag) + "1_", name2 = "_reify_" + std::string(tag) + "2_";
    if (op[0] == '>') {
      // Take D in -3..12, M = 20 and ">=". At binary 1 the first row reads D >= 0 and the second
      // leaves D room up to 20 less the gap; at 0 the first falls to D >= -20 and the second reads
      // D <= -gap.
      lines.push_back(row(D + " >= " + T + " - " + M + " * (1 - " + b + ")", name1));
      lines.push_back(row(D + " <= " + F + " + " + M + " * " + b, name2));
    } else {
      lines.push_back(row(D + " <= " + T + " + " + M + " * (1 - " + b + ")", name1));
      lines.push_back(row(D + " >= " + F + " - " + M + " * " + b, name2));
    }
  } else if (op == "==") {
    // With the binary at 1 the first two rows hold D and N to the band, which pins the sides
    // together; at 0 M lifts them. The next two say the same from below, with D and N exchanged.
    lines.push_back(row(D + " <= " + T + " + " + M + " * (1 - " + b + ")", "_reify_eq1_"));
    lines.push_back(row(N + " <= " + T + " + " + M + " * (1 - " + b + ")", "_reify_eq2_"));
    lines.push_back(row(D + " >= " + number(-sep.band) + " - " + M + " * (1 - " + b + ")", "_reify_eq3_"));
    lines.push_back(row(N + " >= " + number(-sep.band) + " - " + M + " * (1 - " + b + ")", "_reify_eq4_"));
    // With the binary at 0 the sides are apart, on one of two sides: without
    // these rows equal sides could stand with the binary at 0.
    const std::string S = side_name(b, "_eq_side");
    g_.note_integer_column();
    lines.push_back(S + " = model.addVar(vtype=GRB.BINARY)");
    // With the binary at 0, S = 1 asks for D at or above the gap and S = 0 for N at or above its
    // own. With the binary at 1 the last term loosens both rows whatever S is, so one side binary
    // is enough here, unlike with the indicators.
    lines.push_back(row(D + " >= " + F + " - " + M + " * (1 - " + S + ") - " + M + " * " + b, "_reify_eq5_"));
    lines.push_back(row(N + " >= " + sep.below_text() + " - " + M + " * " + S + " - " + M + " * " + b,
                        "_reify_eq6_"));
  } else if (op == "!=") {
    const std::string S = side_name(b, "_neq_side");
    g_.note_integer_column();
    lines.push_back(S + " = model.addVar(vtype=GRB.BINARY)");
    // The same two rows as for "==" with the binary's part turned round: they bind at 1, and the
    // two rows that follow hold the sides equal at 0.
    lines.push_back(row(D + " >= " + F + " - " + M + " * (1 - " + S + ") - " + M + " * (1 - " + b + ")",
                        "_reify_neq1_"));
    lines.push_back(row(N + " >= " + sep.below_text() + " - " + M + " * " + S + " - " + M + " * (1 - " + b + ")",
                        "_reify_neq2_"));
    lines.push_back(row(D + " <= " + T + " + " + M + " * " + b, "_reify_neq_eq1_"));
    lines.push_back(row(N + " <= " + T + " + " + M + " * " + b, "_reify_neq_eq2_"));
  } else {
    lines.push_back(row(b + " == 0", "_reify_unk_"));
  }
  return lines;
}

// Each binary added to the script is paired with a note_integer_column call; keep the pair
// together when adding another. str_repr quotes the name as a Python literal.
void Reification::declare_binary(const std::string& target, const std::string& name) {
  g_.note_integer_column();
  g_.add_code_line(target + " = model.addVar(vtype=GRB.BINARY, name=" + str_repr(name) + ")");
}

// Takes the exact reading of the sides where there is one, together with its rounding. Otherwise
// each side is translated by itself, and a side that is a truth value becomes a 0/1 number. That
// can write lines to the script, so call this where those lines belong, after the loops are open
// and before the comparison's own rows.
Reification::ComparisonSides Reification::comparison_sides(const Value& node, const Value& its) {
  ComparisonSides out;
  if (auto exact = g_.expressions().exact_sides(at(node, "left"), at(node, "right"), its)) {
    out.left = std::move(exact->left);
    out.right = std::move(exact->right);
    out.rounding = exact->rounding();
    return out;
  }
  // Stays true when both sides are truth expressions or boolean variables, which allows the
  // exclusive-or rows. `(x >= 1) == flag` qualifies; with an integer variable in place of flag the
  // comparison goes through the range of the difference.
  bool truths = true;
  auto side = [&](const Value& raw) {
    const Value n = unwrap_paren(raw);
    if (is_boolean_expr_node(n)) return truth_number(n, its);
    if (!is_bool_dvar_node(n)) truths = false;
    return g_.expressions().traverse(raw, its);
  };
  out.left = side(at(node, "left"));
  out.right = side(at(node, "right"));
  out.truths = truths;
  return out;
}

// Gives the 0/1 number of a truth value by the cheapest form that fits: a digit for a literal, a
// Python conditional where only data is read, and a binary in the model otherwise. Comparisons are
// passed on first, as reify_scoped_comparison makes the data test itself.
std::string Reification::truth_number(const Value& node_in, const Value& its) {
  const Value node = unwrap_paren(node_in);
  const std::string_view kind = node_type(node);
  if (kind == "boolean_literal") return node.get_or("value", Value()).truthy() ? "1" : "0";
  if (kind == "binop" || kind == "constraint") return reify_scoped_comparison(node, its);
  if (!depends_on_decision_var(node)) {
    // The scope object has to outlive the traverse call, which is why it is a named local.
    Expressions::DataValueScope data(g_.expressions());
    return "(1 if " + g_.expressions().traverse(node, its) + " else 0)";
  }
  return boolean_value(node, its);
}

// Tells whether the value is known when the script runs or only to the solver. Node kinds not
// listed here count as data and their truth is then written as a plain Python conditional, so a
// new kind that can hold a decision variable needs a branch here.
bool Reification::depends_on_decision_var(const Value& node) const {
  if (!node.is_dict()) return false;
  NestingGuard guard(depth_, kMaxWalkDepth, "expression nested too deeply to translate");
  const std::string_view kind = node_type(node);
  auto named = [&](const Value& name) {
    const std::string_view k = node_type(g_.find_declaration_by_name(name));
    return k == "dvar" || k == "dvar_indexed";
  };
  auto sub = [&](std::string_view key) { return depends_on_decision_var(field(node, key)); };
  if (kind == "name") return named(field(node, "value"));
  if (kind == "indexed_name") return named(field(node, "name"));
  if (kind == "field_access") return sub("base");
  if (kind == "parenthesized_expression") return sub("expression");
  // Stands before the general binop branch: following a long chain link by link would add a level
  // of depth for each term, and a sum of some hundreds of terms would run into kMaxWalkDepth.
  if (is_add_link(node)) {
    // A chain a + b - c ...: its operands, with a loop over its links.
    return any_add_operand(node, [&](const Value& operand) { return depends_on_decision_var(operand); });
  }
  if (kind == "binop" || kind == "constraint" || kind == "and" || kind == "or" || kind == "implies")
    return sub("left") || sub("right");
  if (kind == "not" || kind == "uminus") return sub("value");
  if (kind == "conditional") return sub("condition") || sub("then") || sub("else");
  if (kind == "sum" || kind == "min_agg" || kind == "max_agg") return sub("expression") || sub("index_constraint");
  if (kind == "tuple_literal" || kind == "minl" || kind == "maxl" || kind == "funcall") {
    // Tuples keep their parts under "elements", the calls under "args"; one part that reads a
    // variable is enough.
    const Value items = field(node, kind == "tuple_literal" ? Key("elements") : Key("args"));
    if (items.is_sequence())
      for (const Value& item : items.items())
        if (depends_on_decision_var(item)) return true;
  }
  return false;
}

// Returns script text worth 1 where the comparison holds and 0 where it does not. A node without a
// comparison operator is simply translated. A comparison of data is settled in Python; one with
// decision variables gets a binary, or a dict of binaries when iterators in scope have no loop in
// the script yet.
std::string Reification::reify_scoped_comparison(const Value& node_in, const Value& its) {
  const Value node = unwrap_paren(node_in);
  const std::string_view kind = node_type(node);
  const std::string op = (kind == "binop" || kind == "constraint") ? sparse::op_of(node) : std::string();
  if (op != ">=" && op != "<=" && op != "==" && op != "!=" && op != ">" && op != "<")
    return g_.expressions().traverse(node, its);
  if (!depends_on_decision_var(node)) {
    Expressions::DataValueScope data(g_.expressions());
    std::string l = g_.expressions().traverse(at(node, "left"), its);
    std::string r = g_.expressions().traverse(at(node, "right"), its);
    // The comparison keeps its own parentheses inside the conditional's.
    return "(1 if ((" + l + " " + op + " " + r + ")) else 0)";
  }
  // The number is taken before the sides are translated, so a comparison nested in a side gets a
  // later one and the names stay distinct.
  const std::string name = "_cmp_expr_" + std::to_string(++g_.comparison_expr_counter);
  auto [scope_vars, scope_ranges] = active_scope_iterators(its);
  if (scope_vars.empty()) {
    g_.note_integer_column();
    g_.add_code_line(name + " = model.addVar(vtype=GRB.BINARY)");
    // Translating the sides may write further comparisons, so it comes before this comparison's
    // own rows.
    const ComparisonSides sides = comparison_sides(node, its);
    for (const std::string& line : emit_reify_comparison(node, sides, op, name, its))
      g_.add_code_line(line);
    return name;
  }
  g_.add_code_line(name + " = {}");
  const std::string key = format_scope_key_expr(scope_vars);
  {
    // The inner block ends the loops before the function returns, so the code that follows stands
    // outside them. Scope filters apply, which leaves filtered passes without an entry: the
    // returned element has to be read under the same filters, or Python raises a KeyError.
    LoopGuard loops(g_, scope_vars, scope_ranges, true);
    const std::string element = name + "[" + key + "]";
    g_.note_integer_column();
    g_.add_code_line(element + " = model.addVar(vtype=GRB.BINARY)");
    const ComparisonSides sides = comparison_sides(node, its);
    for (const std::string& line : emit_reify_comparison(node, sides, op, element, its))
      g_.add_code_line(line);
  }
  return name + "[" + key + "]";
}

// Goes by the form of the node alone. A bare boolean variable is not included; is_bool_dvar_node
// answers for that.
bool Reification::is_boolean_expr_node(const Value& node_in) {
  const Value node = unwrap_paren(node_in);
  if (!node.is_dict()) return false;
  const std::string_view kind = node_type(node);
  if (kind == "and" || kind == "or" || kind == "not") return true;
  if (kind == "binop" || kind == "constraint") {
    const std::string op = sparse::op_of(node);
    return op == ">=" || op == "<=" || op == "==" || op == "!=" || op == ">" || op == "<";
  }
  return kind == "boolean_literal";
}

// Does not look through parentheses, so callers unwrap the node first.
bool Reification::is_bool_dvar_node(const Value& node) const {
  const std::string_view kind = node_type(node);
  Value name;
  if (kind == "name") name = field(node, "value");
  else if (kind == "indexed_name") name = field(node, "name");
  else return false;
  const Value decl = g_.find_declaration_by_name(name);
  const std::string_view dk = node_type(decl);
  return (dk == "dvar" || dk == "dvar_indexed") && field(decl, "var_type") == Value::str("boolean");
}

// The counter is shared with new_bool_aux and boolean_value, so numbers may skip within one kind
// but do not repeat.
std::string Reification::new_boolean_aux(const std::string& kind, const std::string& prefix) {
  const std::string name = "_" + kind + "_bool_" + std::to_string(++g_.bool_aux_counter);
  // Inside the script's loops each pass makes a binary of its own, unnamed.
  if (g_.materialized_loop_depth.value_or(0) > 0 || !g_.real_loop_vars.empty()) {
    g_.note_integer_column();
    g_.add_code_line(name + " = model.addVar(vtype=GRB.BINARY)");
  } else {
    // The prefix goes into the name the solver sees and not into the Python variable, whereas
    // new_bool_aux puts it into both.
    declare_binary(name, name + "_" + prefix);
  }
  return name;
}

// For trees whose leaves are comparisons and literals; a bare boolean variable as a leaf ends in a
// ValueError. truth_tree_value accepts one and uses it as its own 0/1 value.
std::string Reification::boolean_expr_to_binary_expr(const Value& node, const Value& its, const std::string& prefix) {
  return truth_tree(node, its, prefix, false);
}

std::string Reification::truth_tree_value(const Value& node, const Value& its, const std::string& prefix) {
  return truth_tree(node, its, prefix, true);
}

// Translates the operands first, then adds a binary for the node and the rows that bind it to
// them. Literals, comparisons and accepted variables are leaves and come back as text without a
// binary made here.
std::string Reification::truth_tree(const Value& node_in, const Value& its, const std::string& prefix,
                                    bool variables_as_values) {
  NestingGuard guard(depth_, kMaxWalkDepth, "expression nested too deeply to translate");
  const Value node = unwrap_paren(node_in);
  if (!node.is_dict()) throw ValueError("Unsupported boolean expression node: " + py_repr(node));
  const std::string kind = py_str(node.get_or("type", Value()));
  auto name_of = [&](const std::string& suffix) { return g_.constraints().format_name_expr(prefix, suffix); };
  // The names of a node's rows: "_and_l" and the like (two nodes of one
  // kind under one prefix share them; gurobipy takes repeated names).
  auto tag = [&] { return "_" + kind; };
  auto operand = [&](const Value& child) { return truth_tree(child, its, prefix, variables_as_values); };
  if (kind == "boolean_literal") return node.get_or("value", Value()).truthy() ? "1" : "0";
  if ((kind == "binop" || kind == "constraint") && is_boolean_expr_node(node)) return reify_scoped_comparison(node, its);
  // Where the tree stands as a number, a boolean decision variable in it is
  // its own 0/1 value.
  if (variables_as_values && is_bool_dvar_node(node)) return g_.expressions().traverse(node, its);
  if (kind == "not") {
    std::string value = operand(at(node, "value"));
    std::string aux = new_boolean_aux("not", prefix);
    // The two add up to 1, so the new binary is 1 exactly where the operand is 0.
    g_.add_code_line("model.addConstr(" + aux + " + " + value + " == 1, name=" + name_of(tag()) + ")");
    return aux;
  }
  if (kind == "and" || kind == "or") {
    std::string l = operand(at(node, "left"));
    std::string r = operand(at(node, "right"));
    std::string aux = new_boolean_aux(kind, prefix);
    // For "and" the binary is at most each operand and at least l + r - 1: 1 and 1 force it to 1,
    // 1 and 0 hold it at 0. For "or" it is at least each operand and at most l + r, so 0 and 0
    // force it to 0. Both directions are needed for the binary to equal the truth rather than just
    // imply it.
    const char* sense = kind == "and" ? " <= " : " >= ";
    const std::string t = tag();
    g_.add_code_line("model.addConstr(" + aux + sense + l + ", name=" + name_of(t + "_l") + ")");
    g_.add_code_line("model.addConstr(" + aux + sense + r + ", name=" + name_of(t + "_r") + ")");
    if (kind == "and")
      g_.add_code_line("model.addConstr(" + aux + " >= " + l + " + " + r + " - 1, name=" + name_of(t + "_link") + ")");
    else
      g_.add_code_line("model.addConstr(" + aux + " <= " + l + " + " + r + ", name=" + name_of(t + "_link") + ")");
    return aux;
  }
  throw ValueError("Unsupported boolean expression type for Gurobi constraint: " + kind);
}

// The prefix becomes part of a Python variable name, so it has to consist of characters allowed
// there.
std::string Reification::new_bool_aux(const std::string& kind, const std::string& prefix) {
  const std::string name = kind + "_b" + std::to_string(++g_.bool_aux_counter) + "_" + prefix;
  declare_binary(name, name);
  return name;
}

// Like truth_tree, but the rows carry the implication's prefix and comparisons of plain sides are
// bound under its names. It opens no loops for the scope itself, so the rows land in the loops the
// caller has open.
std::string Reification::implication_binary(const Value& node_in, const Value& its, const std::string& prefix) {
  NestingGuard guard(depth_, kMaxWalkDepth, "expression nested too deeply to translate");
  if (!node_in.is_dict())
    throw AttributeError("'" + std::string(node_in.type_name()) + "' object has no attribute 'get'");
  Value node = node_in;
  const std::string_view kind = node_type(node);
  auto name_of = [&](const std::string& suffix, const std::string& z) {
    return g_.constraints().format_name_expr(prefix, suffix + z);
  };
  // Makes a second binary equal to 1 - x, since the result has to be a name that further rows can
  // use.
  auto negation = [&](const std::string& x) {
    const std::string z = new_bool_aux("not", prefix);
    g_.add_code_line("model.addConstr(" + z + " + " + x + " == 1, name=" + name_of("_notlink_", z) + " )");
    return z;
  };
  if (kind == "constraint") {
    const std::string op = sparse::op_of(node);
    // A tree stated equal to a truth literal ("(a && b) == true", as the
    // parser writes a truth side): the tree's binary, or its negation for
    // false.
    const Value left = field(node, "left"), right = field(node, "right");
    const std::string_view lk = node_type(left);
    if (op == "==" && (lk == "and" || lk == "or" || lk == "not") &&
        (!right.is_dict() || node_type(right) == "boolean_literal")) {
      // The tree's own binary is the answer, without a comparison around it: "(a && b) == false"
      // gives the binary of the "and" and then its negation. A right side that is not a node
      // counts as true.
      const std::string x = implication_binary(left, its, prefix);
      return !right.is_dict() || field(right, "value").truthy() ? x : negation(x);
    }
    if (op == "==" || op == "<" || op == ">" || op == "<=" || op == ">=") {
      // The constraint is copied into a fresh comparison node marked boolean, so that the
      // comparison branch below accepts it and the caller's node stays unchanged. "!=" is not
      // rewritten.
      Value comparison = Value::dict();
      comparison.as_dict().set(Value::str("type"), Value::str("binop"));
      comparison.as_dict().set(Value::str("op"), Value::str(op));
      comparison.as_dict().set(Value::str("left"), at(node, "left"));
      comparison.as_dict().set(Value::str("right"), at(node, "right"));
      comparison.as_dict().set(Value::str("sem_type"), Value::str("boolean"));
      node = comparison;
    }
  }
  // Read again because the branch above may have replaced the node; the earlier view belongs to
  // the old one.
  const std::string_view k = node_type(node);
  if (k == "parenthesized_expression") return implication_binary(at(node, "expression"), its, prefix);
  if ((k == "binop" || k == "constraint") && field(node, "sem_type") == Value::str("boolean")) {
    const std::string op = py_str(at(node, "op"));
    const Value& left_node = at(node, "left");
    const Value& right_node = at(node, "right");
    const bool known = op == ">=" || op == ">" || op == "<=" || op == "<" || op == "==";
    // Truth values compared with each other: their 0/1 values compared, as
    // a constraint side's comparison is.
    if (known && (is_boolean_expr_node(left_node) || is_boolean_expr_node(right_node)))
      return reify_scoped_comparison(node, its);
    const std::string z = new_bool_aux("cmp", prefix);
    const ComparisonSides sides = comparison_sides(node, its);
    if (!known) throw ValueError("Unsupported comparison operator in boolean linearization: " + op);
    // Puts the previous prefix back even when an exception leaves this branch. The prefix is set
    // after the sides are translated, so comparisons written for a side keep their usual names and
    // just this comparison's rows take the implication's.
    struct BindPrefix {
      const std::string*& slot;
      const std::string* saved;
      ~BindPrefix() { slot = saved; }
    } restore{bind_prefix_, bind_prefix_};
    bind_prefix_ = &prefix;
    for (const std::string& line : emit_reify_comparison(node, sides, op, z, its)) g_.add_code_line(line);
    return z;
  }
  if (k == "not") return negation(implication_binary(at(node, "value"), its, prefix));
  if (k == "and" || k == "or") {
    // Both operands are finished before the new binary is declared, so its three rows follow
    // everything they refer to.
    const std::string a = implication_binary(at(node, "left"), its, prefix);
    const std::string b = implication_binary(at(node, "right"), its, prefix);
    const std::string kk(k);
    const std::string z = new_bool_aux(kk, prefix);
    const char* sense = k == "and" ? " <= " : " >= ";
    g_.add_code_line("model.addConstr(" + z + sense + a + ", name=" + name_of("_" + kk + "1_", z) + " )");
    g_.add_code_line("model.addConstr(" + z + sense + b + ", name=" + name_of("_" + kk + "2_", z) + " )");
    if (k == "and")
      g_.add_code_line("model.addConstr(" + z + " >= " + a + " + " + b + " - 1, name=" + name_of("_and3_", z) + " )");
    else
      g_.add_code_line("model.addConstr(" + z + " <= " + a + " + " + b + ", name=" + name_of("_or3_", z) + " )");
    return z;
  }
  if (k == "boolean_literal") {
    // A literal gets a variable fixed to its value, where truth_tree returns the bare digit.
    const std::string z = new_bool_aux("lit", prefix);
    g_.add_code_line("model.addConstr(" + z + " == " + (node.get_or("value", Value()).truthy() ? "1" : "0") +
                     ", name=" + name_of("_lit_", z) + " )");
    return z;
  }
  throw ValueError("Unsupported boolean expression type for auxiliary binary: " +
                   py_str(node.get_or("type", Value())));
}

// Where iterators in scope have no loop yet, the tree is written inside loops of its own and its
// value is stored per pass in a dict; otherwise it is written in place.
std::string Reification::boolean_value(const Value& node, const Value& its) {
  auto [scope_vars, scope_ranges] = active_scope_iterators(its);
  if (scope_vars.empty()) return truth_tree_value(node, its, "aux");
  const std::string name = "_bool_value_" + std::to_string(++g_.bool_aux_counter);
  const std::string element = name + "[" + format_scope_key_expr(scope_vars) + "]";
  g_.add_code_line(name + " = {}");
  LoopGuard loops(g_, scope_vars, scope_ranges, true);
  // The guard has marked the scope variables as bound, so comparisons inside the tree make plain
  // binaries of the current pass instead of opening the loops again.
  std::string value = truth_tree_value(node, its, "aux");
  // The tree's own names are bound anew in the next pass, so the value has to be kept under this
  // pass's key. The guard closes the loops on return, and the caller reads the element with its
  // own loop variables.
  g_.add_code_line(element + " = " + value);
  return element;
}

}  // namespace zarvo::gurobi
