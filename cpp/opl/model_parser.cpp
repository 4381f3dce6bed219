#include "opl/model_parser.hpp"
#include "opl/plain_rows.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/nesting_guard.hpp"
#include "core/node_search.hpp"
#include "core/pyformat.hpp"
#include "opl/char_classes.hpp"
#include "opl/data_parser.hpp"
#include "opl/lexer.hpp"

namespace zarvo::opl {

namespace {

// ---------------------------------------------------------------------------
// Node building

Value str_v(std::string s) { return Value::str(std::move(s)); }

// Keys and node kinds repeat in every node; one shared string each saves an
// allocation per entry. Per thread, since parsing runs without the GIL.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
const Value& interned(std::string_view text) {
  thread_local std::unordered_map<std::string, Value, TextHash, std::equal_to<>> cache;
  auto it = cache.find(text);
  if (it == cache.end()) it = cache.emplace(std::string(text), Value::str(std::string(text))).first;
  return it->second;
}

// The number of keys a node of the kind gets in the common case, so that its
// entries are allocated once (a large model has millions of these).
std::size_t usual_keys(std::string_view type) {
  if (type == "binop") return 4;        // type, op, left, right
  if (type == "constraint") return 6;   // type, op, left, right, label, lineno
  if (type == "indexed_name") return 3; // type, name, dimensions
  return 2;
}

// A known node kind is the one shared text of Value::key (found without
// hashing); another kind is interned here.
Value make_node(Key type) {
  Value d = Value::dict();
  d.as_dict().reserve(usual_keys(type.text()));
  d.as_dict().set(Value::key("type"), type.number() >= 0 ? Value::key(type) : interned(type.text()));
  return d;
}

void put(const Value& d, Key key, Value v) { d.as_dict().set(Value::key(key), std::move(v)); }

// The node's "type" text, held by the node (empty when it has none).
const std::string& type_of(const Value& node) {
  static const std::string none;
  if (!node.is_dict()) return none;
  const Value* t = node.get("type");
  return (t && t->is_str()) ? t->as_str() : none;
}

const std::string& sem_type_of(const Value& node) {
  static const std::string none;
  if (!node.is_dict()) return none;
  const Value* t = node.get("sem_type");
  return (t && t->is_str()) ? t->as_str() : none;
}

const Value& field(const Value& node, Key key) {
  static const Value none;
  const Value* v = node.get(key);
  return v ? *v : none;
}

// The index form of an integer number, a name or a field access; nullopt for
// other expressions.
std::optional<Value> scalar_index(const Value& expr) {
  const std::string& t = type_of(expr);
  if (t == "number" && field(expr, "value").is_int()) {
    Value n = make_node("number_literal_index");
    put(n, "value", field(expr, "value"));
    return n;
  }
  if (t == "name") {
    Value n = make_node("name_reference_index");
    put(n, "name", field(expr, "value"));
    return n;
  }
  if (t == "field_access") {
    Value n = make_node("field_access_index");
    put(n, "base", field(expr, "base"));
    put(n, "field", field(expr, "field"));
    return n;
  }
  return std::nullopt;
}

Value strip_parens(Value node) {
  while (type_of(node) == "parenthesized_expression") node = field(node, "expression");
  return node;
}

// A domain the back ends iterate as it is: a range, a set or a member of an
// array of sets.
bool is_plain_domain(const Value& node) {
  const std::string t = type_of(node);
  return t == "named_set" || t == "named_range" || t == "range_specifier" || t == "indexed_set" || t == "field_set";
}

bool is_comparison_op(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}



// +1 for a token that opens a bracket ( [ {, -1 for one that closes it, else 0.
int bracket_step(const Token& t) {
  if (t.is_punct("(") || t.is_punct("[") || t.is_punct("{")) return 1;
  if (t.is_punct(")") || t.is_punct("]") || t.is_punct("}")) return -1;
  return 0;
}

// Binding strength of the infix operators, weakest first. Every level above
// kImplies is left-associative except comparisons, which do not chain.
enum Prec : int {
  kLowest = 0,
  kConditional = 1,  // c ? a : b          (right-associative)
  kImplies = 2,      // a => b             (right-associative)
  kOr = 3,           // a || b
  kAnd = 4,          // a && b
  kCompare = 5,      // == != < <= > >=    (non-associative)
  kAdd = 6,          // + -
  kMul = 7,          // * /
  kUnary = 8,        // - ! (prefix), sum/min/max bodies bind at kMul
  kPower = 9,        // a ^ b              (data only; right-associative)
};

int infix_prec(const Token& t) {
  if (t.kind != TokenKind::kPunct) return -1;
  const std::string& s = t.text;
  // Delimiters end most expressions: answer them without comparing texts.
  switch (s[0]) {
    case ';': case ',': case ')': case ']': case '}': case ':': case '[': case '(': case '{': case '.':
      return -1;
    default: break;
  }
  if (s == "?") return kConditional;
  if (s == "=>") return kImplies;
  if (s == "||") return kOr;
  if (s == "&&") return kAnd;
  if (is_comparison_op(s)) return kCompare;
  if (s == "+" || s == "-") return kAdd;
  if (s == "*" || s == "/" || s == "%") return kMul;
  if (s == "^") return kPower;
  return -1;
}

// Words that cannot name a symbol. "to", "min", "max", "minl", "maxl" and
// "sqrt" are recognised by context only, so fields may be called "to".
const std::unordered_set<std::string>& reserved_words() {
  static const std::unordered_set<std::string> words = {
      "int",      "float",    "boolean", "string", "range", "dvar", "dexpr", "tuple",
      "minimize", "maximize", "subject", "forall", "sum",   "in",   "true",  "false",
  };
  return words;
}

bool is_scalar_type_word(const Token& t) {
  return t.kind == TokenKind::kIdent &&
         (t.text == "int" || t.text == "float" || t.text == "boolean" || t.text == "string");
}

// Nesting limits: the parser's own recursion, and the depth of the finished
// tree (long left-associative chains such as a + b + ... + z grow the tree
// without recursing in the parser; the back ends and the conversion to
// Python walk it recursively).
constexpr int kMaxParseDepth = 200;
constexpr int kMaxTreeDepth = 1000;
// Levels of arrays in an inline data value.
constexpr int kMaxDataNesting = 32;
// The most members an array computed by a formula is worked out at, in
// full, for reads through loop variables (see declare_computed); a larger
// one is worked into each read instead.
constexpr double kMaxKeyedFormulaMembers = 1'000'000;

// Depth of a tree, counted in containers, but at most limit + 1: the walk
// never goes deeper than that. A flat chain a + b - c ... counts as one
// level above its deepest operand (its links are walked with a loop).
int bounded_depth(const Value& v, int limit) {
  if (!(v.is_dict() || v.is_sequence())) return 0;
  if (limit <= 0) return 1;
  int deepest = 0;
  auto visit = [&](const Value& child) {
    if (child.is_dict() || child.is_sequence()) deepest = std::max(deepest, bounded_depth(child, limit - 1));
  };
  if (is_add_link(v)) {
    const AddChain chain = add_chain(v);
    for (const Value* link : chain.links)
      for (const auto& [k, child] : link->as_dict().items())
        if (!(k.is_str() && k.as_str() == "left")) visit(child);
    visit(*chain.first);
  } else if (v.is_dict()) {
    for (const auto& [k, child] : v.as_dict().items()) visit(child);
  } else {
    for (const Value& child : v.items()) visit(child);
  }
  return deepest + 1;
}

// ---------------------------------------------------------------------------
// Symbols

enum class SymKind {
  kParam,          // scalar or indexed parameter
  kRange,          // range R = a..b; / range R = ...;
  kSet,            // {int} / {string} / {float} / {boolean} set
  kTupleSet,       // {T} S
  kTupleSetArray,  // {T} S[I] = ...;
  kTupleArray,     // T arr[I] = ...;
  kDvar,
  kDexpr,
};

const char* kind_word(SymKind k) {
  switch (k) {
    case SymKind::kParam: return "a parameter";
    case SymKind::kRange: return "a range";
    case SymKind::kSet: return "a set";
    case SymKind::kTupleSet: return "a set of tuples";
    case SymKind::kTupleSetArray: return "an array of tuple sets";
    case SymKind::kTupleArray: return "a tuple array";
    case SymKind::kDvar: return "a decision variable";
    case SymKind::kDexpr: return "a decision expression";
  }
  return "a symbol";
}

struct Symbol {
  SymKind kind = SymKind::kParam;
  std::string elem;  // element/value type: scalar type word, tuple type name, or var_type
  int ndims = 0;
  Value decl;
  bool has_inline = false;  // scalar inline parameter with a folded value
  Value inline_value;
  Value expression;                  // dexpr body
  std::vector<std::string> iter_names;  // dexpr_indexed iterator names, one per dimension
  bool single_tuple = false;  // `T t = ...;`: a tuple array over one position, read as t[1]
  // An array computed by a formula over ranges or sets of plain members: a
  // read at an index known only with the data looks its value up among the
  // members (see expand_dexpr), which the data resolver works out.
  bool keyed_formula = false;
  // Such a formula calling a function of data or taking a min or max over
  // a domain: every read looks its value up, at fixed indices too, since a
  // back end does not take the formula worked into a read.
  bool keyed_always = false;
};

struct TupleField {
  std::string name;
  std::string type;  // scalar type word, tuple type name, or {T} for a set
  std::int64_t size = -1;  // an array field `int w[1..3]`: its length (else -1)
  std::int64_t start = 0;  // and the index of its first entry
};

struct IterBinding {
  std::string name;
  std::string elem;   // "int", a scalar type word, or a tuple type name
  std::string alias;  // the name in the tree when the loop variable hides another name
  Value replacement;  // for a name of a tuple pattern <a, b> in S: the field of the hidden member
};

// ---------------------------------------------------------------------------

class ModelParser {
 public:
  explicit ModelParser(std::string_view text, PlainRowStore* store = nullptr)
      : lex_(text), text_(text), store_(store) {}
  Value parse();
  std::vector<ParseNote> notes;
  void set_progress(const ParseProgress* progress);

 private:
  // Called once per statement and per constraint; looks at the clock once
  // per 64 calls and writes a line when the interval has passed.
  void progress_tick() {
    if (!progress_ || (++progress_ticks_ & 63u) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < progress_next_) return;
    progress_next_ = now + progress_every_;
    report_progress();
  }
  void report_progress();

  // -- tokens and errors
  const Token& cur() { return lex_.peek(); }
  const Token& ahead(std::size_t n) { return lex_.peek(n); }
  Token advance() {
    Token t = lex_.next();
    if (t.kind == TokenKind::kPunct && t.text.size() == 1) {
      const char c = t.text[0];
      if (c == '(' || c == '[' || c == '{') ++open_brackets_;
      else if (c == ')' || c == ']' || c == '}') --open_brackets_;
    }
    return t;
  }
  bool at_punct(std::string_view p) { return cur().is_punct(p); }
  bool at_ident(std::string_view w) { return cur().is_ident(w); }
  bool accept_punct(std::string_view p) {
    if (!at_punct(p)) return false;
    advance();
    return true;
  }
  Token expect_punct(std::string_view p) {
    if (!at_punct(p)) error_at(cur(), "expected '" + std::string(p) + "'");
    return advance();
  }
  Token expect_word(std::string_view w) {
    if (!at_ident(w)) error_at(cur(), "expected '" + std::string(w) + "'");
    return advance();
  }
  Token expect_name(const char* what);
  [[noreturn]] void error_at(const Token& tok, const std::string& detail);

  // One level of the parser's recursion; too deep is a syntax error at the
  // current token.
  struct DepthGuard : NestingGuard {
    explicit DepthGuard(ModelParser& p)
        : NestingGuard(p.depth_, kMaxParseDepth, [&p] {
            // Said in what the model wrote: the brackets open here, or else
            // the operators inside one another.
            p.error_at(p.cur(), p.open_brackets_ > 0
                                    ? "nesting too deep (" + std::to_string(p.open_brackets_) + " brackets open)"
                                    : "nesting too deep (more than " + std::to_string(kMaxParseDepth) +
                                          " operators inside one another)");
          }) {}
  };

  // -- symbols and scopes
  Symbol* find_symbol(const std::string& name);
  const IterBinding* find_iter(const std::string& name) const;
  void check_new_name(const Token& tok);
  void declare(const Token& tok, Symbol sym);
  // Declares a set whose members the model writes from its data ({n, n + 1},
  // {<n, 1>}): a computed set of the literal `elements` (written at `open`),
  // worked out once the data is read; reads the closing ';'.
  void declare_set_literal(const Token& name, Symbol sym, std::string_view type_key, const std::string& elem,
                           Value elements, const Token& open, int line);
  void check_tree_depth(const Value& v, const Token& at);

  // -- declarations
  void parse_declaration();
  void parse_tuple_type(int line);
  void parse_range(int line);
  void parse_set_declaration(int line);
  void parse_parameter(int line);
  void parse_tuple_array(int line);
  bool is_constant(const Value& node);
  std::optional<double> end_at(const Value& node, const std::unordered_map<std::string, double>& at);
  struct DeclDims;
  void declare_computed(const Token& name, const std::string& type, DeclDims& dims, int line, const Value& expr);
  void parse_dvar(int line);
  void parse_dexpr(int line);
  std::string parse_var_type(bool allow_plus);

  struct DeclDims {
    Value dimensions = Value::list();
    Value iterators = Value::list();  // iterator specs for the dimensions written `i in ...`
    std::vector<std::string> iter_names;  // one per dimension ("" when none)
    std::size_t pushed = 0;               // scope entries to pop afterwards
  };
  DeclDims parse_decl_dims();
  void pop_scope(std::size_t n) { scope_.resize(scope_.size() - n); }

  // -- data values written in the model
  Value parse_const(const std::string& declared_type, const Token& at);
  Value fold_const(const Value& node, const Token& at);
  // One operator of a constant applied to its folded operands.
  Value fold_binop(const std::string& op, const Value& a, const Value& b, const Token& at);
  Value coerce_const(Value v, const std::string& declared_type, const Token& at);
  Value parse_data_value(const std::string& declared_type);
  Value parse_tuple_value(const std::string& tuple_type, bool* from_data = nullptr);
  Value tuple_expression(const Value& tuple, const Token& at);

  // -- objective and constraints
  void parse_objective();
  void parse_constraint(const Value& out);
  Value parse_forall();
  Value to_constraint(const Value& expr, const Token& at);
  Value constraint_side(const Value& expr, const Token& at);
  bool is_bool_var_ref(const Value& node) const;
  void attach_label(const Value& node, const std::string& label);

  // A comparison <=, >=, == of two sums of plain terms (a whole number, a
  // decision variable alone or with one whole-number index, a number times
  // such a variable) written on one line without comments, as models
  // written out row by row have them: `c1: 3*x[17] + 2*x[9071] - y <= 5;`.
  // Read from the text without making tokens; its nodes are made by the
  // helpers parse_expr calls, in the order it calls them, so the tree is the
  // one parse_expr makes. False, with nothing read, for anything else.
  struct PlainTerm {
    bool subtract = false;  // written after '-'
    bool has_number = false;
    std::int64_t number = 0;
    std::string_view name;  // empty: the number alone
    const Symbol* sym = nullptr;
    bool indexed = false;
    std::int64_t index = 0;
  };
  // With `label` (the store is on and the row stands in the top-level list),
  // a row the sparse back end folds as it is goes to the store instead of
  // the tree: `expr` stays None.
  bool parse_plain_row(Value& expr, Token& end, const std::string* label, int line);
  bool store_plain_row(std::string_view op, const std::string& label, int line);
  Value plain_var(const PlainTerm& t);
  Value plain_term(const PlainTerm& t, int& depth);
  Value plain_side(const std::vector<PlainTerm>& terms, int& depth);
  std::vector<PlainTerm> plain_terms_[2];
  std::unordered_map<const Symbol*, std::int32_t> store_vars_;

  // -- iterators
  struct IterList {
    Value iterators = Value::list();
    Value filter;  // None when absent
    std::size_t pushed = 0;
    std::vector<Value> tuple_tests;  // membership tests left by the domains of tuple patterns
  };
  IterList parse_iterators();  // after '(' up to and without ')'
  Value parse_iterator_range(std::string& elem);
  Value parse_plain_domain(std::string& elem);

  // -- sets computed from sets: union, inter, diff, symdiff, literals, comprehensions
  bool at_set_operator();
  Value parse_set_expression(std::string& elem);
  Value parse_set_operators(Value left, std::string& elem);
  Value parse_set_operand(std::string& elem);
  Value parse_set_braces(std::string& elem);
  struct Comprehension {
    IterList iters;
    Value key;    // `key : value |` in an array comprehension, else None
    Value value;  // the element
  };
  Comprehension parse_comprehension(const char* close, bool keyed);
  bool is_comprehension_ahead(const char* open);
  bool set_operator_after_braces();
  bool is_set_paren_ahead();
  std::size_t bracket_close_ahead();
  bool uses_loop_variables(const Value& node) const;
  Value hoist_set(const Value& expr, const std::string& elem, int line);
  Value set_as_domain(const Value& expr, const std::string& elem, const Token& at);
  Value member_test(const Value& member, const Value& set, const std::string& elem, const Token& at);
  Value membership_count(const Value& member, const Value& range, const std::string& elem, bool negated);
  Value domain_tests_for(const Value& loop_variable);
  void parse_computed_set_declaration(const Token& name, const std::string& elem, bool tuples, int line);
  void parse_set_array_declaration(const Token& name, const std::string& elem, bool tuples, int line);
  void parse_array_comprehension(const Token& name, const std::string& type, DeclDims& dims, int line);
  void parse_single_tuple(const std::string& ttype, const Token& name, int line);
  // Membership tests that a loop domain left for its loop variable: (negated, set).
  std::vector<std::pair<bool, Value>> pending_domain_tests_;
  std::unordered_map<std::string, std::string> hoisted_;  // a set expression's printed tree -> its set
  void parse_tuple_pattern(IterList& out);

  // -- expressions
  Value parse_expr(int min_prec);
  Value parse_unary();
  Value parse_primary();
  Value parse_postfix(Value base);
  Value parse_aggregate(const std::string& kind);
  Value parse_call_args();
  Value parse_index_list();
  Value to_index(const Value& expr);
  Value name_ref(const std::string& name, const Token& tok);
  const Value& name_v(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(name, Value::str(name)).first;
    return it->second;
  }
  Value expand_dexpr(const Symbol& sym, const Token& tok);
  void declare_worked_out(const Token& name, const std::string& type, int line, const Value& expr);
  void check_constant_indices(const Symbol& sym, const Token& tok, const Value& dims);
  bool fixed_here(const Value& node);
  void key_formula(const Symbol& sym);
  Value parse_data_function(const Token& t);
  Value parse_membership(const Value& member);
  Value data_function(const std::string& fn, Value args, const Token& at);
  bool uses_dvar(const Value& node) const;
  void check_range_end(const Value& end, const Token& at);
  void skip_script_block(Token word);
  void parse_if(const Value& out);
  void parse_assert();
  int hidden_names_ = 0;  // loop variables made by the parser: "if#1", "in#2", ...
  bool after_constraints_ = false;  // the `subject to` block has been read
  std::unordered_map<std::string, int> skipped_reports_;  // declarations skipped, by name: their line
  bool skip_solution_report();
  void parse_constraint_label_declaration();
  std::size_t indexed_label_length();

  // `a <= b <= c` is read as `a <= b && b <= c` with one shared b. The "and"
  // nodes made so from the statement being read: they tell a chain from the
  // same written out (whose leaves may be shared nodes too, see below).
  std::vector<Value> chains_;
  bool is_chained_comparison(const Value& node) const {
    for (const Value& c : chains_)
      if (c.same_object(node)) return true;
    return false;
  }

  // Leaf nodes (numbers, names, constant indices) are never changed once
  // made, and a large model repeats a few thousand of them millions of
  // times: each distinct leaf is one node, shared by every place that uses
  // it. Nothing may be put into a leaf node after it is made.
  // Integers 0 <= v < kDirectSlots are found by position (a hash lookup in
  // a heap of gigabytes costs a few cache misses each time); an indexed name
  // with one such constant index (x[17]) is a leaf too, by name and index,
  // while all its slots together stay under kMaxIndexedSlots.
  static constexpr std::size_t kMaxSharedLeaves = 1u << 20;
  static constexpr std::int64_t kDirectSlots = 1 << 20;
  static constexpr std::size_t kMaxIndexedSlots = 1u << 22;
  static Value* direct_slot(std::vector<Value>& slots, std::int64_t v);
  std::vector<Value> int_slots_, int_index_slots_;
  std::unordered_map<std::int64_t, Value> int_leaves_;
  std::unordered_map<std::int64_t, Value> int_index_leaves_;
  std::unordered_map<std::string, Value, TextHash, std::equal_to<>> name_leaves_;
  std::unordered_map<const void*, std::vector<Value>> indexed_slots_;  // by the name's shared string
  std::size_t indexed_slot_count_ = 0;
  // The one shared leaf of `type` holding the integer v (by position below
  // kDirectSlots, else by hashing, up to kMaxSharedLeaves of them).
  Value shared_int_leaf(Key type, std::int64_t v, std::vector<Value>& slots,
                        std::unordered_map<std::int64_t, Value>& leaves);
  Value number_leaf(std::int64_t v);
  Value number_leaf(double v);
  Value index_leaf(std::int64_t v);
  Value name_leaf(const Value& name, std::string_view sem);
  Value indexed_name_node(const Value& name, Value dims, std::string_view sem);
  const Value* seen_indexed(const Value& name, std::int64_t index) const;
  // A written-out integer times an indexed name with a written-out index
  // (3*x[17]), both shared leaves, is shared too: a model written row by row
  // repeats such terms. None when the operands are anything else.
  // Found by position: factors 0..kSharedFactors-1, per name a slot for each
  // factor of each index, while all of them stay under kMaxIndexedSlots.
  static constexpr std::int64_t kSharedFactors = 10;
  std::unordered_map<const void*, std::vector<Value>> product_slots_;  // by the name's shared string
  std::size_t product_slot_count_ = 0;
  Value shared_product(const Value& left, const Value& right);
  // The shared indexed name made or found last (its node, name and index),
  // so that a product need not look into it: it may lie anywhere in a large
  // heap.
  const void* last_shared_indexed_ = nullptr;
  const void* last_shared_name_ = nullptr;
  std::size_t last_shared_index_ = 0;

  // The last expression parse_expr returned (or the last indexed name made)
  // and the depth counted for it, so that the caller need not walk the same
  // subtree again.
  Value measured_;
  int measured_depth_ = 0;
  int depth_of(const Value& v) const {
    if (v.identity() && v.same_object(measured_)) return measured_depth_;
    return bounded_depth(v, kMaxTreeDepth);
  }

  Lexer lex_;
  std::string_view text_;
  PlainRowStore* store_;  // rows kept as numbers; null: every row is a tree
  const ParseProgress* progress_ = nullptr;
  std::chrono::steady_clock::duration progress_every_{};
  std::chrono::steady_clock::time_point progress_next_{};
  std::uint32_t progress_ticks_ = 0;
  long total_lines_ = 0;
  std::unordered_map<std::string, Symbol> symbols_;
  std::unordered_map<std::string, Value> names_;  // one shared string per name used
  std::unordered_map<std::string, std::vector<TupleField>> tuple_types_;
  std::vector<IterBinding> scope_;
  std::vector<std::string> forall_iters_;  // loop variables of the enclosing foralls
  std::unordered_set<std::string> constraint_labels_;  // declared with `constraint ct;`
  int depth_ = 0;       // levels of the parser's recursion open
  int data_depth_ = 0;  // levels of inline data values open
  int open_brackets_ = 0;  // brackets taken and not closed yet

  Value declarations_ = Value::list();
  Value objective_;
  Value constraints_ = Value::list();
};

void ModelParser::error_at(const Token& tok, const std::string& detail) {
  std::string msg;
  if (tok.kind == TokenKind::kEof)
    msg = "Syntax error at end of file";
  else
    msg = "Syntax error at or near token " + describe_token(tok);
  if (!detail.empty()) msg += ": " + detail;
  throw SemanticError(msg, Value::integer(tok.line));
}

Token ModelParser::expect_name(const char* what) {
  const Token& t = cur();
  if (t.kind != TokenKind::kIdent) error_at(t, std::string("expected ") + what);
  if (reserved_words().count(t.text))
    error_at(t, "'" + t.text + "' is a reserved word and cannot be used as " + what);
  return advance();
}

Symbol* ModelParser::find_symbol(const std::string& name) {
  auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : &it->second;
}

const IterBinding* ModelParser::find_iter(const std::string& name) const {
  for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

void ModelParser::check_new_name(const Token& tok) {
  if (symbols_.count(tok.text) || tuple_types_.count(tok.text))
    error_at(tok, "'" + tok.text + "' is already declared");
  if (find_iter(tok.text)) error_at(tok, "'" + tok.text + "' is already used as a loop variable");
}

void ModelParser::declare(const Token& tok, Symbol sym) {
  declarations_.items().push_back(sym.decl);
  symbols_.emplace(tok.text, std::move(sym));
}

void ModelParser::declare_set_literal(const Token& name, Symbol sym, std::string_view type_key,
                                      const std::string& elem, Value elements, const Token& open, int line) {
  Value literal = make_node("set_literal");
  put(literal, "elements", std::move(elements));
  put(literal, "lineno", Value::integer(open.line));
  expect_punct(";");
  sym.decl = make_node("computed_set");
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, type_key, str_v(elem));
  put(sym.decl, "expression", literal);
  put(sym.decl, "lineno", Value::integer(line));
  declare(name, std::move(sym));
}

void ModelParser::check_tree_depth(const Value& v, const Token& at) {
  // The expression just parsed has its depth measured already; other trees
  // are walked (at most kMaxTreeDepth + 1 levels deep).
  if (depth_of(v) > kMaxTreeDepth)
    error_at(at, "expression nested too deeply (more than " + std::to_string(kMaxTreeDepth) +
                     " levels); split it with decision expressions or sums");
}

// ---------------------------------------------------------------------------
// Model

void ModelParser::set_progress(const ParseProgress* progress) {
  progress_ = (progress && progress->sink) ? progress : nullptr;
  if (!progress_) return;
  progress_every_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(progress_->every_seconds));
  progress_next_ = std::chrono::steady_clock::now() + progress_every_;
  total_lines_ = 1;
  for (const char* p = text_.data(), *end = p + text_.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
    ++total_lines_;
}

void ModelParser::report_progress() {
  progress_->sink("line " + std::to_string(lex_.line()) + " of " + std::to_string(total_lines_) + ", " +
                  std::to_string(constraints_.items().size() + (store_ ? store_->rows.size() : 0)) +
                  " constraints so far");
}

Value* ModelParser::direct_slot(std::vector<Value>& slots, std::int64_t v) {
  if (v < 0 || v >= kDirectSlots) return nullptr;
  const auto at = static_cast<std::size_t>(v);
  if (at >= slots.size()) slots.resize(std::min<std::size_t>(kDirectSlots, std::max(at + 1, 2 * slots.size())));
  return &slots[at];
}

Value ModelParser::shared_int_leaf(Key type, std::int64_t v, std::vector<Value>& slots,
                                   std::unordered_map<std::int64_t, Value>& leaves) {
  Value* slot = direct_slot(slots, v);
  if (slot && !slot->is_none()) return *slot;
  if (!slot) {
    auto it = leaves.find(v);
    if (it != leaves.end()) return it->second;
  }
  Value n = make_node(type);
  put(n, "value", Value::integer(v));
  if (slot)
    *slot = n;
  else if (leaves.size() < kMaxSharedLeaves)
    leaves.emplace(v, n);
  return n;
}

Value ModelParser::number_leaf(std::int64_t v) { return shared_int_leaf("number", v, int_slots_, int_leaves_); }

Value ModelParser::number_leaf(double v) {
  // Written-out floats are few in a model; each keeps its own node.
  Value n = make_node("number");
  put(n, "value", Value::real(v));
  return n;
}

Value ModelParser::index_leaf(std::int64_t v) {
  return shared_int_leaf("number_literal_index", v, int_index_slots_, int_index_leaves_);
}

const Value* ModelParser::seen_indexed(const Value& name, std::int64_t index) const {
  if (index < 0 || index >= kDirectSlots) return nullptr;
  auto it = indexed_slots_.find(name.identity());
  if (it == indexed_slots_.end()) return nullptr;
  const auto at = static_cast<std::size_t>(index);
  if (at >= it->second.size() || it->second[at].is_none()) return nullptr;
  return &it->second[at];
}

Value ModelParser::shared_product(const Value& left, const Value& right) {
  if (!right.is_dict() || right.identity() != last_shared_indexed_) return {};
  if (type_of(left) != "number") return {};
  const Value& factor = field(left, "value");
  if (!factor.is_int()) return {};
  Value* number = direct_slot(int_slots_, factor.as_int());
  if (!number || !number->same_object(left) || factor.as_int() >= kSharedFactors) return {};
  std::vector<Value>& slots = product_slots_[last_shared_name_];
  const std::size_t at = last_shared_index_ * kSharedFactors + static_cast<std::size_t>(factor.as_int());
  if (at < slots.size() && !slots[at].is_none()) return slots[at];
  Value node = make_node("binop");
  put(node, "op", interned("*"));
  put(node, "left", left);
  put(node, "right", right);
  if (at >= slots.size()) {
    const std::size_t grown = std::max(at + 1, 2 * slots.size());
    if (product_slot_count_ + (grown - slots.size()) > kMaxIndexedSlots) return node;
    product_slot_count_ += grown - slots.size();
    slots.resize(grown);
  }
  slots[at] = node;
  return node;
}

Value ModelParser::indexed_name_node(const Value& name, Value dims, std::string_view sem) {
  auto make = [&] {
    Value n = make_node("indexed_name");
    put(n, "name", name);
    put(n, "dimensions", std::move(dims));
    if (!sem.empty()) put(n, "sem_type", str_v(std::string(sem)));
    return n;
  };
  const std::vector<Value>& d = dims.items();
  if (!sem.empty() || d.size() != 1 || type_of(d[0]) != "number_literal_index") return make();
  const Value& index = field(d[0], "value");
  if (!index.is_int() || index.as_int() < 0 || index.as_int() >= kDirectSlots) return make();
  const auto at = static_cast<std::size_t>(index.as_int());
  std::vector<Value>& slots = indexed_slots_[name.identity()];
  // Its depth is known (node, list, index), so the expression parser need
  // not walk it again: a shared node may lie anywhere in a large heap.
  measured_depth_ = 3;
  if (at < slots.size() && !slots[at].is_none()) {
    last_shared_indexed_ = slots[at].identity();
    last_shared_name_ = name.identity();
    last_shared_index_ = at;
    return measured_ = slots[at];
  }
  Value n = make();
  measured_ = n;
  if (at >= slots.size()) {
    const std::size_t grown = std::min<std::size_t>(kDirectSlots, std::max(at + 1, 2 * slots.size()));
    if (indexed_slot_count_ + (grown - slots.size()) > kMaxIndexedSlots) return n;
    indexed_slot_count_ += grown - slots.size();
    slots.resize(grown);
  }
  slots[at] = n;
  last_shared_indexed_ = n.identity();
  last_shared_name_ = name.identity();
  last_shared_index_ = at;
  return n;
}

Value ModelParser::name_leaf(const Value& name, std::string_view sem) {
  std::string key = name.as_str();
  key.push_back('\0');
  key.append(sem);
  auto it = name_leaves_.find(key);
  if (it != name_leaves_.end()) return it->second;
  Value n = make_node("name");
  put(n, "value", name);
  if (!sem.empty()) put(n, "sem_type", str_v(std::string(sem)));
  if (name_leaves_.size() < kMaxSharedLeaves) name_leaves_.emplace(std::move(key), n);
  return n;
}

Value ModelParser::parse() {
  while (!cur().is(TokenKind::kEof)) {
    progress_tick();
    if (at_ident("using") && ahead(1).kind == TokenKind::kIdent && ahead(2).is_punct(";")) {
      Token word = advance();
      Token engine = advance();
      advance();
      notes.push_back({word.line, "'using " + engine.text + ";' is read and ignored"});
    } else if (at_ident("execute") || at_ident("main")) {
      skip_script_block(cur());
    } else if (at_ident("assert") && !find_symbol("assert")) {
      parse_assert();
    } else if (at_ident("constraint") && ahead(1).kind == TokenKind::kIdent) {
      parse_constraint_label_declaration();
    } else if (at_ident("minimize") || at_ident("maximize")) {
      if (!objective_.is_none()) error_at(cur(), "the model already has an objective");
      parse_objective();
    } else if (at_ident("subject")) {
      advance();
      expect_word("to");
      expect_punct("{");
      while (!at_punct("}")) {
        if (cur().is(TokenKind::kEof)) error_at(cur(), "expected '}' to close 'subject to'");
        progress_tick();
        parse_constraint(constraints_);
      }
      advance();
      accept_punct(";");
      after_constraints_ = true;
    } else if (after_constraints_ && skip_solution_report()) {
      // a report of the solution, skipped with a note
    } else {
      parse_declaration();
    }
  }
  // A model without an objective is a feasibility problem: minimise 0.
  if (objective_.is_none()) {
    objective_ = make_node("minimize");
    Value zero = make_node("number");
    put(zero, "value", Value::integer(0));
    put(objective_, "expression", zero);
  }

  Value ast = Value::dict();
  put(ast, "declarations", declarations_);
  put(ast, "objective", objective_);
  put(ast, "constraints", constraints_);
  return ast;
}

// `execute [name] { ... }` blocks (displays, solver settings, post-solve
// reports) are skipped with a note: the model itself does not depend on
// them. `main { ... }` drives the solve by script and cannot be skipped.
void ModelParser::skip_script_block(Token word) {  // a copy: advance() frees the lexer's token
  if (word.text == "main") {
    if (!ahead(1).is_punct("{")) error_at(word, "expected a declaration, an objective or 'subject to'");
    error_at(word, "'main' blocks (flow control by script) are not supported: scripting is not supported. "
                   "Hint: keep the model and its data; drive repeated solves from outside Zarvo.");
  }
  advance();  // execute
  if (cur().kind == TokenKind::kIdent && ahead(1).is_punct("{")) advance();  // block name
  expect_punct("{");
  lex_.skip_block();
  notes.push_back({word.line, "'execute' block skipped: scripting blocks are not run"});
}

// A declaration after the constraints that reads decision variables
// (`{int} used[i in R] = {j | j in R : x[i][j] == 1};`) computes a report
// from the solution; the model does not depend on it. It is skipped with a
// note, as scripting blocks are; its name stays unknown, so that a use of it
// in the model is an error that says why. Returns false, reading nothing,
// for any other declaration.
bool ModelParser::skip_solution_report() {
  if (at_ident("tuple") || at_ident("dvar") || at_ident("dexpr") || at_ident("range")) return false;
  std::string name;
  bool reads_variables = false;
  std::size_t end = 0;
  int depth = 0;
  for (std::size_t k = 0;; ++k) {
    const Token& t = ahead(k);
    if (t.is(TokenKind::kEof)) return false;
    depth += bracket_step(t);
    if (depth < 0) return false;
    if (depth == 0 && t.is_punct(";")) {
      end = k;
      break;
    }
    if (t.kind != TokenKind::kIdent) continue;
    if (name.empty() && depth == 0 && (ahead(k + 1).is_punct("[") || ahead(k + 1).is_punct("=")) &&
        !find_symbol(t.text))
      name = t.text;
    if (const Symbol* sym = find_symbol(t.text); sym && (sym->kind == SymKind::kDvar || sym->kind == SymKind::kDexpr))
      reads_variables = true;
  }
  if (!reads_variables || name.empty()) return false;
  const int line = cur().line;
  for (std::size_t k = 0; k <= end; ++k) advance();
  skipped_reports_.emplace(name, line);
  notes.push_back({line, "declaration of '" + name + "' after the constraints skipped: it reads decision "
                         "variables (a report of the solution)"});
  return true;
}

// `constraint ct;` or `constraint ct[I][J];` names constraints that are
// written later as `ct = ...;` (or `ct[i] = ...;`): the name is their label.
void ModelParser::parse_constraint_label_declaration() {
  advance();  // constraint
  Token name = expect_name("a constraint name");
  check_new_name(name);
  if (constraint_labels_.count(name.text)) error_at(name, "'" + name.text + "' is already declared");
  int depth = 0;
  while (at_punct("[") || depth > 0) {
    if (cur().is(TokenKind::kEof)) error_at(cur(), "expected ']'");
    if (at_punct("[")) ++depth;
    if (at_punct("]")) --depth;
    advance();
  }
  expect_punct(";");
  constraint_labels_.insert(name.text);
}

// The number of tokens of `name[...]...[...]` at the cursor when a ':' or
// '=' follows it (an indexed label), else 0.
std::size_t ModelParser::indexed_label_length() {
  if (cur().kind != TokenKind::kIdent || !ahead(1).is_punct("[")) return 0;
  std::size_t k = 1;
  int depth = 0;
  for (;; ++k) {
    const Token& t = ahead(k);
    if (t.is(TokenKind::kEof) || t.is_punct(";")) return 0;
    if (t.is_punct("[")) ++depth;
    if (t.is_punct("]")) --depth;
    if (depth == 0 && !t.is_punct("]")) break;
  }
  const Token& after = ahead(k);
  if (after.is_punct(":")) return k;
  if (after.is_punct("=") && constraint_labels_.count(cur().text)) return k;
  return 0;
}

// `assert c;` or `assert forall(...) c;` on data: compiled as a constraint
// without variables, so a failed assertion leaves no feasible point (the
// solve reports the model infeasible) and a true one changes nothing.
void ModelParser::parse_assert() {
  const Token word = advance();  // assert
  Value list = Value::list();
  parse_constraint(list);
  if (uses_dvar(list))
    error_at(word, "an assert on decision variables is not supported. Hint: write it as a constraint.");
  for (const Value& c : list.items()) {
    put(c, "lineno", Value::integer(word.line));
    constraints_.items().push_back(c);
  }
  notes.push_back({word.line, "'assert' is checked as a constraint on the data: if it fails, the model is "
                              "reported infeasible"});
}

void ModelParser::parse_objective() {
  Token sense = advance();
  Value expr = parse_expr(kLowest);
  Token end = cur();
  expect_punct(";");
  check_tree_depth(expr, end);
  objective_ = make_node(sense.text);
  put(objective_, "expression", expr);
  put(objective_, "lineno", Value::integer(sense.line));
}

// ---------------------------------------------------------------------------
// Declarations

void ModelParser::parse_declaration() {
  const Token& t = cur();
  int line = t.line;
  if (t.is_ident("tuple")) return parse_tuple_type(line);
  if (t.is_ident("range")) return parse_range(line);
  if (t.is_ident("dvar")) return parse_dvar(line);
  if (t.is_ident("dexpr")) return parse_dexpr(line);
  if (t.is_punct("{")) return parse_set_declaration(line);
  if (is_scalar_type_word(t)) return parse_parameter(line);
  if (t.kind == TokenKind::kIdent && tuple_types_.count(t.text)) return parse_tuple_array(line);
  if (t.kind == TokenKind::kIdent && !reserved_words().count(t.text) && !find_symbol(t.text) &&
      ahead(1).kind == TokenKind::kIdent)
    error_at(t, "unknown type '" + t.text + "'");
  error_at(t, "expected a declaration, an objective or 'subject to'");
}

void ModelParser::parse_tuple_type(int line) {
  advance();  // tuple
  Token name = expect_name("a tuple type name");
  check_new_name(name);
  expect_punct("{");
  std::vector<TupleField> fields;
  Value field_list = Value::list();
  while (!accept_punct("}")) {
    if (at_ident("key")) advance();  // key markers do not change the record
    const Token& ft = cur();
    std::string ftype;
    if (ft.is_punct("{")) {
      // A set-valued field: {int} members;
      advance();
      const Token& et = cur();
      if (!is_scalar_type_word(et) && !(et.kind == TokenKind::kIdent && tuple_types_.count(et.text)))
        error_at(et, "expected the element type of a set field (int, float, boolean, string or a tuple type)");
      ftype = "{" + advance().text + "}";
      expect_punct("}");
    } else if (is_scalar_type_word(ft)) {
      ftype = advance().text;
      if ((ftype == "int" || ftype == "float") && at_punct("+")) advance();
    } else if (ft.kind == TokenKind::kIdent && tuple_types_.count(ft.text)) {
      ftype = advance().text;
    } else {
      error_at(ft, "expected a field type (int, float, boolean, string or a tuple type)");
    }
    Token fname = cur();
    if (fname.kind != TokenKind::kIdent) error_at(fname, "expected a field name");
    advance();
    std::int64_t size = -1, start = 0;
    if (at_punct("[")) {
      // An array field over a range of constants: int w[1..3]; or int w[R];
      const Token open = advance();
      if (ftype != "int" && ftype != "float" && ftype != "boolean" && ftype != "string")
        error_at(open, "an array field holds int, float, boolean or string values. Hint: write " + ftype + " as a "
                       "set field {" + ftype + "} or outside the tuple.");
      Value first, last;
      Symbol* range = cur().kind == TokenKind::kIdent ? find_symbol(cur().text) : nullptr;
      if (range && range->kind == SymKind::kRange && ahead(1).is_punct("]")) {
        advance();
        if (type_of(range->decl) != "range_declaration_inline")
          error_at(open, "the range of an array field must be written in the model with constant ends");
        first = fold_const(field(range->decl, "start"), open);
        last = fold_const(field(range->decl, "end"), open);
      } else {
        first = fold_const(parse_expr(kAdd), open);
        expect_punct("..");
        last = fold_const(parse_expr(kAdd), open);
      }
      if (!first.is_int() || !last.is_int() || last.as_int() < first.as_int() ||
          last.as_int() - first.as_int() > 1'000'000)
        error_at(open, "an array field needs a range a..b of whole numbers with a <= b, written with constants");
      expect_punct("]");
      start = first.as_int();
      size = last.as_int() - first.as_int() + 1;
    }
    for (const TupleField& f : fields)
      if (f.name == fname.text) error_at(fname, "duplicate field '" + fname.text + "'");
    expect_punct(";");
    fields.push_back({fname.text, ftype, size, start});
    Value rec = Value::dict();
    put(rec, "name", str_v(fname.text));
    put(rec, "type", str_v(ftype));
    if (size >= 0) {
      put(rec, "size", Value::integer(size));
      put(rec, "start", Value::integer(start));
    }
    field_list.items().push_back(rec);
  }
  if (fields.empty()) error_at(name, "a tuple type needs at least one field");
  accept_punct(";");
  Value decl = make_node("tuple_type");
  put(decl, "name", str_v(name.text));
  put(decl, "fields", field_list);
  put(decl, "lineno", Value::integer(line));
  declarations_.items().push_back(decl);
  tuple_types_.emplace(name.text, std::move(fields));
}

void ModelParser::parse_range(int line) {
  advance();  // range
  Token name = expect_name("a range name");
  check_new_name(name);
  Symbol sym;
  sym.kind = SymKind::kRange;
  sym.elem = "int";
  if (!accept_punct("=") || accept_punct("...")) {
    sym.decl = make_node("range_declaration_external");
    put(sym.decl, "name", str_v(name.text));
  } else {
    const Token at = cur();
    Value start = parse_expr(kAdd);
    expect_punct("..");
    Value end = parse_expr(kAdd);
    if (uses_dvar(start) || uses_dvar(end))
      error_at(at, "the ends of a range are data: they cannot use decision variables. Hint: give the end in "
                   "the data (int n = ...;) or as a constant.");
    // Ends that aggregate data (1..card(S), 1..max(i in I) c[i]) are worked
    // out once the data is read, before either back end sees the range.
    sym.decl = make_node("range_declaration_inline");
    put(sym.decl, "name", str_v(name.text));
    put(sym.decl, "start", start);
    put(sym.decl, "end", end);
  }
  put(sym.decl, "lineno", Value::integer(line));
  expect_punct(";");
  declare(name, std::move(sym));
}

std::string ModelParser::parse_var_type(bool allow_plus) {
  const Token& t = cur();
  if (!is_scalar_type_word(t)) error_at(t, "expected a type (int, float, boolean or string)");
  std::string type = advance().text;
  if (allow_plus && (type == "int" || type == "float") && at_punct("+")) {
    advance();
    type += "+";
  }
  return type;
}

void ModelParser::parse_set_declaration(int line) {
  advance();  // {
  const Token& et = cur();
  std::string elem;
  bool tuples = false;
  if (is_scalar_type_word(et)) {
    elem = advance().text;
  } else if (et.kind == TokenKind::kIdent && tuple_types_.count(et.text)) {
    elem = advance().text;
    tuples = true;
  } else {
    error_at(et, "expected the element type of a set (int, float, boolean, string or a tuple type)");
  }
  expect_punct("}");
  Token name = expect_name("a set name");
  check_new_name(name);
  if (at_ident("with")) {
    // `with f in S, ...` checks the members' fields against other sets;
    // the model reads the same without it.
    const Token with = advance();
    while (!at_punct("=") && !at_punct(";")) {
      if (cur().is(TokenKind::kEof)) error_at(cur(), "expected '=' or ';' after the 'with' clause");
      advance();
    }
    notes.push_back({with.line, "'with' clause of '" + name.text + "' is read; its check of the data is not made"});
  }
  const Symbol* as_set_of = ahead(3).kind == TokenKind::kIdent ? find_symbol(ahead(3).text) : nullptr;
  const bool as_set_inline = as_set_of && as_set_of->kind == SymKind::kRange &&
                             type_of(as_set_of->decl) == "range_declaration_inline" && ahead(4).is_punct(")") &&
                             ahead(5).is_punct(";");
  if (at_punct("=") && ahead(1).is_ident("asSet") && ahead(2).is_punct("(") && !tuples &&
      (as_set_inline || !as_set_of || as_set_of->kind != SymKind::kRange)) {
    // {int} S = asSet(R): S is another name for the range R written in the
    // model (a range from the data is a set computed from it, below).
    advance();
    advance();
    advance();
    Token range_tok = expect_name("a range name");
    Symbol* range_sym = find_symbol(range_tok.text);
    if (!range_sym || range_sym->kind != SymKind::kRange)
      error_at(range_tok, "asSet() takes a range. Hint: write asSet(R) with a declared range R.");
    if (type_of(range_sym->decl) != "range_declaration_inline")
      error_at(range_tok, "asSet() of a range from the data is not supported. Hint: iterate over the range "
                          "itself.");
    expect_punct(")");
    expect_punct(";");
    Symbol alias;
    alias.kind = SymKind::kRange;
    alias.elem = "int";
    alias.decl = make_node("range_declaration_inline");
    put(alias.decl, "name", str_v(name.text));
    put(alias.decl, "start", field(range_sym->decl, "start"));
    put(alias.decl, "end", field(range_sym->decl, "end"));
    put(alias.decl, "lineno", Value::integer(line));
    declare(name, std::move(alias));
    return;
  }
  if (at_punct("[")) return parse_set_array_declaration(name, elem, tuples, line);
  const bool assigned = accept_punct("=");
  const bool external = !assigned || accept_punct("...");
  // Braces followed by no set operator list the members; any other value
  // is a set expression worked out from the data.
  if (!external && !(at_punct("{") && !is_comprehension_ahead("{") && !set_operator_after_braces()))
    return parse_computed_set_declaration(name, elem, tuples, line);
  Symbol sym;
  sym.elem = elem;
  if (tuples) {
    sym.kind = SymKind::kTupleSet;
    if (!external) {
      const Token open = expect_punct("{");
      Value members = Value::list();
      bool from_data = false;
      if (!at_punct("}")) {
        do {
          members.items().push_back(parse_tuple_value(elem, &from_data));
        } while (accept_punct(","));
      }
      expect_punct("}");
      if (from_data) {
        // Members with fields from the data: {<n, 1>, <n + 1, 2>}, worked
        // out once the data is read.
        Value elements = Value::list();
        for (const Value& m : members.items()) elements.items().push_back(tuple_expression(m, open));
        declare_set_literal(name, std::move(sym), "tuple_type", elem, std::move(elements), open, line);
        return;
      }
      sym.decl = make_node("set_of_tuples");
      put(sym.decl, "name", str_v(name.text));
      put(sym.decl, "tuple_type", str_v(elem));
      put(sym.decl, "value", first_of_each(members));
    } else {
      sym.decl = make_node("set_of_tuples_external");
      put(sym.decl, "name", str_v(name.text));
      put(sym.decl, "tuple_type", str_v(elem));
    }
  } else {
    sym.kind = SymKind::kSet;
    if (!assigned) {
      sym.decl = make_node("set_declaration");
      put(sym.decl, "name", str_v(name.text));
      put(sym.decl, "element_type", str_v(elem));
    } else if (external) {
      sym.decl = make_node("typed_set_external");
      put(sym.decl, "name", str_v(name.text));
      put(sym.decl, "element_type", str_v(elem));
    } else {
      const Token open = expect_punct("{");
      std::vector<std::pair<Value, Token>> written;
      if (!at_punct("}")) {
        do {
          Token at = cur();
          written.emplace_back(parse_expr(kOr), at);
        } while (accept_punct(","));
      }
      expect_punct("}");
      bool constant = true;
      for (const auto& [e, at] : written) constant = constant && is_constant(e);
      if (!constant) {
        // Members computed from the data: {n, n + 1}.
        for (const auto& [e, at] : written)
          if (uses_dvar(e)) error_at(at, "the members of a set are data: they cannot be decision variables.");
        Value elements = Value::list();
        for (const auto& [e, at] : written) elements.items().push_back(e);
        declare_set_literal(name, std::move(sym), "element_type", elem, std::move(elements), open, line);
        return;
      }
      Value members = Value::list();
      for (const auto& [e, at] : written) members.items().push_back(coerce_const(fold_const(e, at), elem, at));
      sym.decl = make_node("typed_set");
      put(sym.decl, "name", str_v(name.text));
      put(sym.decl, "value", first_of_each(members));
    }
  }
  put(sym.decl, "lineno", Value::integer(line));
  expect_punct(";");
  declare(name, std::move(sym));
}

void ModelParser::parse_parameter(int line) {
  std::string type = parse_var_type(true);
  if (type.back() == '+') type.pop_back();
  Token name = expect_name("a parameter name");
  check_new_name(name);
  Symbol sym;
  sym.kind = SymKind::kParam;
  sym.elem = type;
  DeclDims dims;
  bool indexed = at_punct("[");
  if (indexed) {
    dims = parse_decl_dims();
    sym.ndims = static_cast<int>(dims.dimensions.items().size());
    if (!(at_punct("=") && !ahead(1).is_punct("...") && !ahead(1).is_punct("["))) {
      pop_scope(dims.pushed);
      dims.pushed = 0;
    }
  }
  std::string kind;
  Value value;
  if (!accept_punct("=")) {
    kind = indexed ? "parameter_external_indexed" : "parameter_external";
  } else if (accept_punct("...")) {
    kind = indexed ? "parameter_external_explicit_indexed" : "parameter_external_explicit";
  } else if (indexed && !at_punct("[")) {
    // float a[i in R] = expression: computed from data where used.
    for (const std::string& n : dims.iter_names)
      if (n.empty())
        error_at(name, "an array computed from an expression names its indices. Hint: write float " + name.text +
                           "[i in I] = (an expression of i);");
    Value expr = parse_expr(kOr);
    return declare_computed(name, type, dims, line, expr);
  } else if (indexed && is_comprehension_ahead("[")) {
    return parse_array_comprehension(name, type, dims, line);
  } else if (indexed) {
    kind = "parameter_inline_indexed";
    value = parse_data_value(type);
  } else {
    Token at = cur();
    Value node = parse_expr(kOr);
    if (!is_constant(node)) return declare_computed(name, type, dims, line, node);
    kind = "parameter_inline";
    value = coerce_const(fold_const(node, at), type, at);
    sym.has_inline = true;
    sym.inline_value = value;
  }
  sym.decl = make_node(kind);
  put(sym.decl, "name", str_v(name.text));
  if (indexed) put(sym.decl, "dimensions", dims.dimensions);
  if (kind == "parameter_inline" || kind == "parameter_inline_indexed") put(sym.decl, "value", value);
  // The data file's values are checked against the declared type.
  else put(sym.decl, "value_type", str_v(type));
  put(sym.decl, "lineno", Value::integer(line));
  expect_punct(";");
  declare(name, std::move(sym));
}

// Whether a value written in the model is made of constants and inline
// parameters only (and so is worked out here).
bool ModelParser::is_constant(const Value& node) {
  const std::string t = type_of(node);
  if (t == "number" || t == "string_literal" || t == "boolean_literal") return true;
  if (t == "parenthesized_expression") return is_constant(field(node, "expression"));
  if (t == "uminus") return is_constant(field(node, "value"));
  if (is_add_link(node))
    return !any_add_operand(node, [&](const Value& operand) { return !is_constant(operand); });
  if (t == "binop") return is_constant(field(node, "left")) && is_constant(field(node, "right"));
  if (t == "funcall") {
    for (const Value& a : field(node, "args").items())
      if (!is_constant(a)) return false;
    return true;
  }
  if (t == "name") {
    Symbol* sym = find_symbol(field(node, "value").as_str());
    return !sym || sym->has_inline;  // an unknown name is reported by fold_const
  }
  return false;
}

// A range end written with earlier indices of an array (`i + 1`), at the
// given values of those indices: numbers, constants, the indices, and sums,
// differences, products and negations of them. Nothing for anything else.
std::optional<double> ModelParser::end_at(const Value& node, const std::unordered_map<std::string, double>& at) {
  const std::string t = type_of(node);
  if (t == "name" && field(node, "value").is_str()) {
    const auto found = at.find(field(node, "value").as_str());
    if (found != at.end()) return found->second;
  }
  if (t == "parenthesized_expression") return end_at(field(node, "expression"), at);
  if (t == "uminus") {
    const std::optional<double> v = end_at(field(node, "value"), at);
    return v ? std::optional<double>(-*v) : std::nullopt;
  }
  if (t == "binop" && field(node, "op").is_str()) {
    const std::string op = field(node, "op").as_str();
    if (op != "+" && op != "-" && op != "*") return std::nullopt;
    const std::optional<double> a = end_at(field(node, "left"), at);
    const std::optional<double> b = end_at(field(node, "right"), at);
    if (!a || !b) return std::nullopt;
    return op == "+" ? *a + *b : op == "-" ? *a - *b : *a * *b;
  }
  if (!fixed_here(node)) return std::nullopt;
  const Value v = fold_const(node, Token());
  if (v.is_int()) return static_cast<double>(v.as_int());
  return std::nullopt;
}

// A parameter computed from other data (`int M = hours;`,
// `float a[i in R] = 2 * c[i];`) names its expression: every use is the
// expression, worked out by the back end with the data, as a decision
// expression is. Decision variables have no place in it.
void ModelParser::declare_computed(const Token& name, const std::string& type, DeclDims& dims, int line,
                                   const Value& expr) {
  pop_scope(dims.pushed);
  Token end = cur();
  expect_punct(";");
  check_tree_depth(expr, end);
  if (uses_dvar(expr))
    error_at(name, "the parameter '" + name.text + "' is computed from decision variables. Hint: declare it as "
                       "a dexpr instead.");
  const bool calls_function = any_dict_node(expr, [](const Value& n) { return type_of(n) == "funcall"; });
  if (dims.dimensions.items().empty() && calls_function) return declare_worked_out(name, type, line, expr);
  // '/' divides exactly: an int computed with it need not be whole, and its
  // value is known only with the data, after this declaration is checked.
  auto has_division = [](const Value& node) {
    return any_dict_node(node, [](const Value& n) {
      return type_of(n) == "binop" && field(n, "op").is_str() && field(n, "op").as_str() == "/";
    });
  };
  if (type == "int" && has_division(expr))
    error_at(name, "the int parameter '" + name.text + "' is computed with '/'. Hint: write div(a, b) for "
                       "whole-number division, or declare it float.");
  Symbol sym;
  sym.kind = SymKind::kDexpr;
  sym.elem = type;
  sym.expression = expr;
  sym.ndims = static_cast<int>(dims.dimensions.items().size());
  sym.iter_names = dims.iter_names;
  // Declared as a decision expression (which both back ends skip) so that
  // the name is listed with its line; the uses carry the expression.
  sym.decl = make_node(sym.ndims > 0 ? Key("dexpr_indexed") : Key("dexpr"));
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, "var_type", str_v(type));
  if (sym.ndims > 0) {
    put(sym.decl, "dimensions", dims.dimensions);
    put(sym.decl, "iterators", dims.iterators);
  }
  put(sym.decl, "expression", expr);
  put(sym.decl, "lineno", Value::integer(line));
  sym.keyed_formula = sym.ndims > 0 && dims.iterators.items().size() == dims.dimensions.items().size();
  sym.keyed_always = any_dict_node(expr, [](const Value& n) {
    const std::string t = type_of(n);
    return t == "funcall" || t == "min_agg" || t == "max_agg";
  });
  // Its size where the model fixes its ranges: worked out in full, a large
  // array read at a few members would cost far more than the reads. A set
  // of tuples gives an entry per member tuple. A range whose ends name
  // earlier indices (`[j in i..3]`) gives rows of their own lengths: it is
  // counted at its longest row among the corners of those indices' ranges
  // (exact for ends that are sums and differences of them), and one whose
  // ends are anything else leaves the array worked into each read.
  double members = 1;
  std::unordered_map<std::string, std::pair<double, double>> earlier;  // fixed ranges of earlier indices
  for (std::size_t d = 0; d < dims.dimensions.items().size(); ++d) {
    const Value& dim = dims.dimensions.items()[d];
    const std::string kind = type_of(dim);
    const Symbol* set = kind == "named_set_dimension" ? find_symbol(field(dim, "name").as_str()) : nullptr;
    if (!(kind == "range_index" || kind == "named_range_dimension" ||
          (set != nullptr && (set->kind == SymKind::kSet || set->kind == SymKind::kTupleSet))))
      sym.keyed_formula = false;
    if (kind != "range_index" && kind != "named_range_dimension") continue;
    const Value& start = field(dim, "start");
    const Value& end = field(dim, "end");
    if (fixed_here(start) && fixed_here(end)) {
      const Value lo = fold_const(start, name);
      const Value hi = fold_const(end, name);
      if (!lo.is_int() || !hi.is_int()) continue;
      members *= std::max(0.0, static_cast<double>(hi.as_int()) - static_cast<double>(lo.as_int()) + 1);
      if (d < dims.iter_names.size())
        earlier[dims.iter_names[d]] = {static_cast<double>(lo.as_int()), static_cast<double>(hi.as_int())};
      continue;
    }
    std::vector<std::string> named;
    for (std::size_t k = 0; k < d && k < dims.iter_names.size(); ++k)
      if (any_dict_node(dim, [&](const Value& n) {
            return type_of(n) == "name" && field(n, "value").is_str() && field(n, "value").as_str() == dims.iter_names[k];
          }))
        named.push_back(dims.iter_names[k]);
    if (named.empty()) continue;  // ends from the data, as for any array
    // An earlier index over a set or a range known only with the data has no
    // corners here.
    bool known = named.size() < 16 && std::all_of(named.begin(), named.end(), [&](const std::string& index) {
                   return earlier.count(index) > 0;
                 });
    double longest = 0;
    for (std::size_t corner = 0; known && corner < (std::size_t{1} << named.size()); ++corner) {
      std::unordered_map<std::string, double> at;
      for (std::size_t k = 0; k < named.size(); ++k)
        at[named[k]] = (corner >> k) & 1 ? earlier[named[k]].second : earlier[named[k]].first;
      const std::optional<double> lo = end_at(start, at);
      const std::optional<double> hi = end_at(end, at);
      known = lo && hi;
      if (known) longest = std::max(longest, *hi - *lo + 1);
    }
    if (!known) sym.keyed_formula = false;
    members *= longest;
  }
  if (members > kMaxKeyedFormulaMembers) sym.keyed_formula = false;
  declare(name, std::move(sym));
}

// A scalar parameter computed with a function of data (`int half =
// div(n, 2);` with n from the data): the data resolver works its value out
// once the data is read and hands it on as a parameter given in the data,
// so that every road reads one number, and a function without a value for
// the data is reported at this declaration. Its value is checked against
// the declared type there, so an int may divide inside ceil(...).
void ModelParser::declare_worked_out(const Token& name, const std::string& type, int line, const Value& expr) {
  Symbol sym;
  sym.kind = SymKind::kParam;
  sym.elem = type;
  sym.decl = make_node("computed_parameter");
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, "value_type", str_v(type));
  put(sym.decl, "expression", expr);
  put(sym.decl, "lineno", Value::integer(line));
  declare(name, std::move(sym));
}

void ModelParser::parse_tuple_array(int line) {
  std::string ttype = advance().text;
  Token name = expect_name("a name");
  check_new_name(name);
  if (!at_punct("[")) return parse_single_tuple(ttype, name, line);
  advance();
  Token set_tok = cur();
  if (set_tok.kind != TokenKind::kIdent) error_at(set_tok, "expected the name of the index set");
  advance();
  Symbol* set_sym = find_symbol(set_tok.text);
  if (!set_sym || (set_sym->kind != SymKind::kSet && set_sym->kind != SymKind::kRange &&
                   set_sym->kind != SymKind::kTupleSet))
    error_at(set_tok, "'" + set_tok.text + "' is not a declared set or range");
  expect_punct("]");
  Symbol sym;
  sym.kind = SymKind::kTupleArray;
  sym.elem = ttype;
  sym.ndims = 1;
  if (accept_punct("=") && !accept_punct("...")) {
    expect_punct("[");
    Value items = Value::list();
    if (!at_punct("]")) {
      do {
        items.items().push_back(parse_tuple_value(ttype));
      } while (accept_punct(","));
    }
    expect_punct("]");
    sym.decl = make_node("tuple_array");
    put(sym.decl, "name", str_v(name.text));
    put(sym.decl, "tuple_type", str_v(ttype));
    put(sym.decl, "index_set", str_v(set_tok.text));
    put(sym.decl, "value", items);
  } else {
    sym.decl = make_node("tuple_array_external");
    put(sym.decl, "name", str_v(name.text));
    put(sym.decl, "tuple_type", str_v(ttype));
    put(sym.decl, "index_set", str_v(set_tok.text));
  }
  put(sym.decl, "lineno", Value::integer(line));
  expect_punct(";");
  declare(name, std::move(sym));
}

void ModelParser::parse_dvar(int line) {
  advance();  // dvar
  const Token tt = cur();
  std::string vtype = parse_var_type(true);
  if (vtype == "string") error_at(tt, "decision variables cannot be of type string");
  Token name = expect_name("a variable name");
  check_new_name(name);
  bool indexed = at_punct("[");
  DeclDims dims;
  if (indexed) dims = parse_decl_dims();
  Value lower, upper;
  bool bounded = false;
  if (at_ident("in")) {
    advance();
    Symbol* range_sym = cur().kind == TokenKind::kIdent ? find_symbol(cur().text) : nullptr;
    if (range_sym && range_sym->kind == SymKind::kRange && (ahead(1).is_punct(";"))) {
      // A range name as the domain: its two ends are the bounds.
      Token range_tok = advance();
      if (type_of(range_sym->decl) != "range_declaration_inline")
        error_at(range_tok, "the domain range '" + range_tok.text +
                                "' takes its ends from the data. Hint: write its ends in the model (range " +
                                range_tok.text + " = a..b;) or the bounds themselves (in a..b).");
      lower = field(range_sym->decl, "start");
      upper = field(range_sym->decl, "end");
    } else {
      lower = parse_expr(kAdd);
      expect_punct("..");
      upper = parse_expr(kAdd);
    }
    bounded = true;
  }
  pop_scope(dims.pushed);
  Token end = cur();
  expect_punct(";");

  Symbol sym;
  sym.kind = SymKind::kDvar;
  sym.elem = vtype;
  sym.decl = make_node(indexed ? Key("dvar_indexed") : Key("dvar"));
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, "var_type", str_v(vtype));
  if (indexed) {
    sym.ndims = static_cast<int>(dims.dimensions.items().size());
    put(sym.decl, "dimensions", dims.dimensions);
    if (!dims.iterators.items().empty()) put(sym.decl, "iterators", dims.iterators);
  }
  if (bounded) {
    check_tree_depth(lower, end);
    check_tree_depth(upper, end);
    put(sym.decl, "lower_bound", lower);
    put(sym.decl, "upper_bound", upper);
  }
  put(sym.decl, "lineno", Value::integer(line));

  declare(name, std::move(sym));
}

void ModelParser::parse_dexpr(int line) {
  advance();  // dexpr
  std::string vtype = parse_var_type(true);
  Token name = expect_name("a decision expression name");
  check_new_name(name);
  bool indexed = at_punct("[");
  DeclDims dims;
  if (indexed) {
    dims = parse_decl_dims();
    for (const std::string& n : dims.iter_names)
      if (n.empty())
        error_at(name, "an indexed decision expression names its indices, e.g. dexpr float " + name.text +
                           "[i in I] = ...;");
  }
  expect_punct("=");
  Value expr = parse_expr(kLowest);
  pop_scope(dims.pushed);
  Token end = cur();
  expect_punct(";");
  check_tree_depth(expr, end);

  Symbol sym;
  sym.kind = SymKind::kDexpr;
  sym.elem = vtype;
  sym.expression = expr;
  sym.decl = make_node(indexed ? Key("dexpr_indexed") : Key("dexpr"));
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, "var_type", str_v(vtype));
  if (indexed) {
    sym.ndims = static_cast<int>(dims.dimensions.items().size());
    sym.iter_names = dims.iter_names;
    put(sym.decl, "dimensions", dims.dimensions);
    put(sym.decl, "iterators", dims.iterators);
  }
  put(sym.decl, "expression", expr);
  put(sym.decl, "lineno", Value::integer(line));
  declare(name, std::move(sym));
}

// `[d1][d2]...` or `[d1, d2]`, each d being `I`, `a..b`, `i in I` or
// `i in a..b`. Loop variables stay in scope until the caller pops them.
ModelParser::DeclDims ModelParser::parse_decl_dims() {
  DeclDims out;
  while (accept_punct("[")) {
    do {
      std::string iter;
      Token iter_tok;
      if (cur().kind == TokenKind::kIdent && ahead(1).is_ident("in")) {
        iter_tok = expect_name("a loop variable");
        if (symbols_.count(iter_tok.text) || tuple_types_.count(iter_tok.text) || find_iter(iter_tok.text))
          error_at(iter_tok, "'" + iter_tok.text + "' is already declared");
        iter = iter_tok.text;
        advance();  // in
      }
      Value dim, range;
      std::string elem = "int";
      const Token& t = cur();
      Symbol* sym = t.kind == TokenKind::kIdent ? find_symbol(t.text) : nullptr;
      const bool set_expression =
          at_punct("{") || (at_punct("(") && is_set_paren_ahead()) ||
          (sym && (sym->kind == SymKind::kSet || sym->kind == SymKind::kTupleSet || sym->kind == SymKind::kRange) &&
           ahead(1).kind == TokenKind::kIdent &&
           (ahead(1).text == "union" || ahead(1).text == "inter" || ahead(1).text == "diff" || ahead(1).text == "symdiff"));
      if (set_expression) {
        // A dimension over a set expression (float p[A union B]): a set of its own.
        const Token at = cur();
        elem.clear();
        Value expr = parse_set_expression(elem);
        if (uses_loop_variables(expr))
          error_at(at, "a dimension cannot be a set that uses the index of another dimension. Hint: declare the "
                       "array over a fixed set and leave the other entries unused.");
        range = is_plain_domain(expr) && type_of(expr) == "named_set" ? expr : hoist_set(expr, elem, at.line);
        dim = make_node("named_set_dimension");
        put(dim, "name", field(range, "name"));
        if (elem.empty()) elem = "int";
      } else if (sym && (ahead(1).is_punct("]") || ahead(1).is_punct(","))) {
        Token set_tok = advance();
        if (sym->kind == SymKind::kRange) {
          dim = make_node("named_range_dimension");
          put(dim, "name", str_v(set_tok.text));
          if (type_of(sym->decl) == "range_declaration_inline") {
            put(dim, "start", field(sym->decl, "start"));
            put(dim, "end", field(sym->decl, "end"));
          }
          range = make_node("named_range");
          put(range, "name", str_v(set_tok.text));
        } else if (sym->kind == SymKind::kSet || sym->kind == SymKind::kTupleSet) {
          dim = make_node("named_set_dimension");
          put(dim, "name", str_v(set_tok.text));
          range = make_node("named_set");
          put(range, "name", str_v(set_tok.text));
          elem = sym->elem;
        } else {
          error_at(set_tok, "'" + set_tok.text + "' is " + kind_word(sym->kind) + ", not a range or set");
        }
      } else if (t.kind == TokenKind::kIdent && !find_symbol(t.text) && !find_iter(t.text) &&
                 !reserved_words().count(t.text) && (ahead(1).is_punct("]") || ahead(1).is_punct(","))) {
        error_at(t, "undeclared range or set '" + t.text + "'");
      } else {
        const Token at = cur();
        Value start = parse_expr(kAdd);
        expect_punct("..");
        Value end = parse_expr(kAdd);
        check_range_end(start, at);
        check_range_end(end, at);
        dim = make_node("range_index");
        put(dim, "start", start);
        put(dim, "end", end);
        range = make_node("range_specifier");
        put(range, "start", start);
        put(range, "end", end);
      }
      out.dimensions.items().push_back(dim);
      out.iter_names.push_back(iter);
      if (!iter.empty()) {
        Value spec = Value::dict();
        put(spec, "iterator", str_v(iter));
        put(spec, "range", range);
        out.iterators.items().push_back(spec);
        scope_.push_back({iter, elem, "", Value()});
        ++out.pushed;
      }
    } while (accept_punct(","));
    expect_punct("]");
  }
  return out;
}

// ---------------------------------------------------------------------------
// Values written in the model: inline parameters, set members, tuples

Value ModelParser::parse_const(const std::string& declared_type, const Token& at) {
  Value node = parse_expr(kOr);
  return coerce_const(fold_const(node, at), declared_type, at);
}

Value ModelParser::fold_const(const Value& node, const Token& at) {
  const std::string t = type_of(node);
  if (t == "number" || t == "string_literal" || t == "boolean_literal") return field(node, "value");
  if (t == "parenthesized_expression") return fold_const(field(node, "expression"), at);
  if (t == "uminus") {
    Value v = fold_const(field(node, "value"), at);
    if (v.is_int()) {
      if (v.as_int() == std::numeric_limits<std::int64_t>::min()) error_at(at, "integer out of range");
      return Value::integer(-v.as_int());
    }
    if (v.is_float()) return Value::real(-v.as_float());
    error_at(at, "unary minus needs a number");
  }
  if (t == "name") {
    const std::string& n = field(node, "value").as_str();
    Symbol* sym = find_symbol(n);
    if (sym && sym->has_inline) return sym->inline_value;
    error_at(at, "the value must be a constant; '" + n + "' has no value in the model (use '= ...' and the .dat file)");
  }
  if (t == "funcall") {
    std::vector<Value> values;
    for (const Value& a : field(node, "args").items()) values.push_back(fold_const(a, at));
    const std::string& fn = field(node, "name").as_str();
    DataFunctionResult r = apply_data_function(fn, values);
    if (!r.error.empty()) error_at(at, r.error + ". Hint: change the constants given to " + fn + "().");
    return r.value;
  }
  if (t == "binop") {
    // A chain a + b - c ... is folded from its first operand on, link by
    // link, without recursing once per link.
    if (is_add_link(node))
      return fold_add_chain(
          node, [&](const Value& operand) { return fold_const(operand, at); },
          [&](const Value& acc, bool minus, const Value& r) { return fold_binop(minus ? "-" : "+", acc, r, at); });
    return fold_binop(field(node, "op").as_str(), fold_const(field(node, "left"), at),
                      fold_const(field(node, "right"), at), at);
  }
  error_at(at, "the value must be a constant (a number, a string, true or false)");
}

Value ModelParser::fold_binop(const std::string& op, const Value& a, const Value& b, const Token& at) {
  if (op == "+" && a.is_str() && b.is_str()) return str_v(a.as_str() + b.as_str());
  if (!(a.is_int() || a.is_float()) || !(b.is_int() || b.is_float()))
    error_at(at, "arithmetic in a constant needs numbers");
  if (op == "/") {
    if (b.to_double() == 0.0) error_at(at, "division by zero in a constant");
    return Value::real(a.to_double() / b.to_double());
  }
  if (a.is_int() && b.is_int()) {
    std::int64_t r = 0;
    bool overflow = op == "+"   ? __builtin_add_overflow(a.as_int(), b.as_int(), &r)
                    : op == "-" ? __builtin_sub_overflow(a.as_int(), b.as_int(), &r)
                    : op == "*" ? __builtin_mul_overflow(a.as_int(), b.as_int(), &r)
                                : true;
    if (op != "+" && op != "-" && op != "*") error_at(at, "operator '" + op + "' is not allowed in a constant");
    if (overflow) error_at(at, "integer out of range");
    return Value::integer(r);
  }
  double x = a.to_double(), y = b.to_double();
  if (op == "+") return Value::real(x + y);
  if (op == "-") return Value::real(x - y);
  if (op == "*") return Value::real(x * y);
  error_at(at, "operator '" + op + "' is not allowed in a constant");
}

// A tuple of parse_tuple_value with fields from the data as an expression:
// its constant fields become literal nodes.
Value ModelParser::tuple_expression(const Value& tuple, const Token& at) {
  Value elements = Value::list();
  for (const Value& e : field(tuple, "elements").items()) {
    if (type_of(e) == "tuple_literal") {
      elements.items().push_back(tuple_expression(e, at));
    } else if (e.is_dict()) {
      elements.items().push_back(e);
    } else if (e.is_int() || e.is_float() || e.is_bool()) {
      Value n = make_node("number");
      put(n, "value", e.is_bool() ? Value::integer(e.truthy() ? 1 : 0) : e);
      elements.items().push_back(n);
    } else if (e.is_str()) {
      Value n = make_node("string_literal");
      put(n, "value", e);
      elements.items().push_back(n);
    } else {
      error_at(at, "a tuple whose fields come from the data cannot have array or set fields. Hint: give the set "
                   "in the data");
    }
  }
  Value node = make_node("tuple_literal");
  put(node, "elements", elements);
  return node;
}

Value ModelParser::coerce_const(Value v, const std::string& declared_type, const Token& at) {
  if (declared_type == "int") {
    if (v.is_int()) return v;
    if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
        std::fabs(v.as_float()) < 9.2e18)
      return Value::integer(static_cast<std::int64_t>(v.as_float()));
    error_at(at, "expected an int value");
  }
  if (declared_type == "float") {
    if (v.is_int()) return Value::real(static_cast<double>(v.as_int()));
    if (v.is_float() && !std::isfinite(v.as_float())) error_at(at, "expected a finite float value");
    if (v.is_float()) return v;
    error_at(at, "expected a float value");
  }
  if (declared_type == "string") {
    if (v.is_str()) return v;
    error_at(at, "expected a string value in double quotes");
  }
  if (declared_type == "boolean") {
    if (v.is_bool()) return v;
    if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) return Value::boolean(v.as_int() == 1);
    error_at(at, "expected true or false");
  }
  return v;
}

// `[a, b, ...]`, nested once per further dimension.
Value ModelParser::parse_data_value(const std::string& declared_type) {
  // The value and at most kMaxDataNesting levels of arrays in it.
  NestingGuard guard(data_depth_, kMaxDataNesting + 1, [this] { error_at(cur(), "data nested too deeply"); });
  if (accept_punct("[")) {
    Value items = Value::list();
    if (!at_punct("]")) {
      do {
        items.items().push_back(parse_data_value(declared_type));
      } while (accept_punct(","));
    }
    expect_punct("]");
    return items;
  }
  Token at = cur();
  return parse_const(declared_type, at);
}

// `<v1, v2, ...>` checked against the fields of a tuple type; the result is
// a tuple_literal node whose elements are the plain values.
// A tuple written in the model. With `from_data`, a plain field may be an
// expression of the data (`<n, 1>`): it stays an expression node, the
// constant fields stay values, and *from_data is set.
Value ModelParser::parse_tuple_value(const std::string& tuple_type, bool* from_data) {
  expect_punct("<");
  const std::vector<TupleField>& fields = tuple_types_.at(tuple_type);
  Value elements = Value::list();
  std::size_t i = 0;
  do {
    Token at = cur();
    if (i >= fields.size())
      error_at(at, "too many values for tuple type '" + tuple_type + "' (" + std::to_string(fields.size()) +
                       " fields)");
    const TupleField& f = fields[i];
    if (tuple_types_.count(f.type)) {
      elements.items().push_back(parse_tuple_value(f.type, from_data));
    } else if (f.size >= 0) {
      // An array field: its entries, held as a tuple.
      expect_punct("[");
      std::vector<Value> entries;
      if (!at_punct("]")) {
        do {
          Token eat = cur();
          entries.push_back(coerce_const(fold_const(parse_expr(kAdd), eat), f.type, eat));
        } while (accept_punct(","));
      }
      if (static_cast<std::int64_t>(entries.size()) != f.size)
        error_at(cur(), "the array field '" + f.name + "' has " + std::to_string(f.size) + " entries, got " +
                            std::to_string(entries.size()));
      expect_punct("]");
      elements.items().push_back(Value::tuple(std::move(entries)));
    } else if (f.type.front() == '{') {
      // A set field: its members, held as a tuple.
      const std::string member_type = f.type.substr(1, f.type.size() - 2);
      expect_punct("{");
      std::vector<Value> members;
      if (!at_punct("}")) {
        do {
          if (tuple_types_.count(member_type)) {
            Value t = parse_tuple_value(member_type);
            members.push_back(Value::tuple(field(t, "elements").items()));
          } else {
            Token mat = cur();
            members.push_back(coerce_const(fold_const(parse_expr(kAdd), mat), member_type, mat));
          }
        } while (accept_punct(","));
      }
      expect_punct("}");
      elements.items().push_back(Value::tuple(std::move(members)));
    } else {
      Value e = parse_expr(kAdd);
      if (from_data && !is_constant(e)) {
        if (uses_dvar(e)) error_at(at, "the members of a set are data: they cannot be decision variables.");
        elements.items().push_back(e);
        *from_data = true;
      } else {
        elements.items().push_back(coerce_const(fold_const(e, at), f.type, at));
      }
    }
    ++i;
  } while (accept_punct(","));
  if (i != fields.size())
    error_at(cur(), "tuple type '" + tuple_type + "' has " + std::to_string(fields.size()) + " fields, got " +
                        std::to_string(i) + " values");
  expect_punct(">");
  Value node = make_node("tuple_literal");
  put(node, "elements", elements);
  return node;
}

// ---------------------------------------------------------------------------
// Constraints

void ModelParser::attach_label(const Value& node, const std::string& label) {
  if (label.empty()) return;
  if (forall_iters_.empty()) {
    put(node, "label", str_v(label));
  } else {
    Value tmpl = Value::dict();
    put(tmpl, "name", str_v(label));
    Value iters = Value::list();
    for (const std::string& n : forall_iters_) iters.items().push_back(str_v(n));
    put(tmpl, "iterators", iters);
    put(node, "label_template", tmpl);
  }
}

void ModelParser::parse_constraint(const Value& out) {
  DepthGuard guard(*this);
  if (accept_punct("{")) {  // a plain block: its constraints join the enclosing list
    while (!at_punct("}")) {
      if (cur().is(TokenKind::kEof)) error_at(cur(), "expected '}'");
      parse_constraint(out);
    }
    advance();
    accept_punct(";");
    return;
  }
  if (at_ident("if") && ahead(1).is_punct("(")) {
    parse_if(out);
    return;
  }
  const Token first = cur();
  std::string label;
  if (first.kind == TokenKind::kIdent && !reserved_words().count(first.text) &&
      (ahead(1).is_punct(":") || (ahead(1).is_punct("=") && constraint_labels_.count(first.text)))) {
    label = first.text;
    advance();
    advance();
  } else if (std::size_t n = indexed_label_length(); n > 0 && !reserved_words().count(first.text)) {
    // ct[i][j]: the label's indices are the enclosing loop's values.
    label = first.text;
    for (std::size_t k = 0; k <= n; ++k) advance();
  }
  std::vector<Value> nodes;
  if (at_ident("forall")) {
    nodes.push_back(parse_forall());
  } else {
    const Token start = cur();
    chains_.clear();
    Value expr;
    Token end;
    if (!parse_plain_row(expr, end, store_ && &out == &constraints_ ? &label : nullptr, first.line)) {
      expr = parse_expr(kLowest);
      end = cur();
      expect_punct(";");
    } else if (expr.is_none()) {
      return;  // kept in the store
    }
    check_tree_depth(expr, end);
    Value e = strip_parens(expr);
    if (is_chained_comparison(e)) {
      // lo <= e <= hi: two constraints.
      nodes.push_back(to_constraint(field(e, "left"), start));
      nodes.push_back(to_constraint(field(e, "right"), start));
    } else {
      nodes.push_back(to_constraint(expr, start));
    }
  }
  for (const Value& node : nodes) {
    attach_label(node, label);
    put(node, "lineno", Value::integer(first.line));
    out.items().push_back(node);
  }
}

bool ModelParser::parse_plain_row(Value& expr, Token& end, const std::string* label, int line) {
  if (!forall_iters_.empty() || !scope_.empty()) return false;
  std::string_view text;
  if (!lex_.text_at_peeked(text)) return false;
  const std::size_t n = text.size();
  std::size_t p = 0;
  auto blanks = [&] {
    while (p < n && (text[p] == ' ' || text[p] == '\t')) ++p;
  };
  // A whole number the lexer reads as one (no '.', exponent or letter after
  // it) and that fits.
  auto whole = [&](std::int64_t& out) {
    const std::size_t from = p;
    while (p < n && is_digit(static_cast<unsigned char>(text[p]))) ++p;
    if (p == from || (p < n && (text[p] == '.' || is_ident_char(static_cast<unsigned char>(text[p]))))) return false;
    const auto [ptr, ec] = std::from_chars(text.data() + from, text.data() + p, out);
    return ec == std::errc() && ptr == text.data() + p;
  };
  // A decision variable as name_ref takes it: a scalar alone, or an array
  // of one dimension with a whole-number index.
  auto variable = [&](PlainTerm& t) {
    if (p >= n || !is_ident_start(static_cast<unsigned char>(text[p]))) return false;
    const std::size_t from = p;
    while (p < n && is_ident_char(static_cast<unsigned char>(text[p]))) ++p;
    t.name = text.substr(from, p - from);
    const std::string name(t.name);
    if (reserved_words().count(name) || tuple_types_.count(name)) return false;
    const Symbol* sym = find_symbol(name);
    if (!sym || sym->kind != SymKind::kDvar || sym->single_tuple) return false;
    t.sym = sym;
    blanks();
    if (p < n && text[p] == '[') {
      if (sym->ndims != 1) return false;
      ++p;
      blanks();
      if (!whole(t.index)) return false;
      blanks();
      if (p >= n || text[p] != ']') return false;
      ++p;
      t.indexed = true;
      blanks();
    } else if (sym->ndims != 0) {
      return false;
    }
    return p < n && text[p] != '[' && text[p] != '.' && text[p] != '(';
  };
  auto term = [&](PlainTerm& t) {
    blanks();
    if (p < n && is_digit(static_cast<unsigned char>(text[p]))) {
      if (!whole(t.number)) return false;
      t.has_number = true;
      blanks();
      if (p >= n || text[p] != '*') return true;
      ++p;
      blanks();
    }
    return variable(t);
  };
  // One side: its terms, up to the comparison (left) or the ';' (right).
  std::string_view op;
  for (int side = 0; side < 2; ++side) {
    std::vector<PlainTerm>& terms = plain_terms_[side];
    terms.clear();
    bool subtract = false;
    for (;;) {
      PlainTerm& t = terms.emplace_back();
      t.subtract = subtract;
      if (!term(t)) return false;
      blanks();
      if (p >= n) return false;
      if (text[p] == '+' || text[p] == '-') {
        subtract = text[p] == '-';
        ++p;
        continue;
      }
      break;
    }
    if (side == 0) {
      if (p + 1 >= n || text[p + 1] != '=' || (text[p] != '<' && text[p] != '>' && text[p] != '=')) return false;
      op = text.substr(p, 2);
      p += 2;
    } else if (text[p] != ';') {
      return false;
    }
  }
  poll_interrupt();  // as the lexer does for every token
  const std::size_t length = p + 1;  // up to the ';'
  if (label && store_plain_row(op, *label, line)) {
    lex_.skip_from_peeked(length);
    expr = Value();
    return true;
  }

  // The tree, as parse_expr(kLowest) makes it: the left side's chain, then
  // the comparison with the right side (parse_expr(kAdd)).
  int depth = 0;
  Value left = plain_side(plain_terms_[0], depth);
  int right_depth = 0;
  Value right = plain_side(plain_terms_[1], right_depth);
  measured_ = right;
  measured_depth_ = right_depth;
  const int fresh = depth_of(right);
  Value node = make_node("binop");
  put(node, "op", interned(op));
  put(node, "left", std::move(left));
  put(node, "right", right);
  put(node, "sem_type", interned("boolean"));
  depth = std::max(depth, fresh) + 1;
  measured_ = node;
  measured_depth_ = depth;
  expr = std::move(node);
  lex_.skip_from_peeked(length);
  end = Token();
  end.kind = TokenKind::kPunct;
  end.text = ";";
  end.line = lex_.line();
  return true;
}

// Keeps the row just read in the store when the sparse back end folds it
// as it stands: neither side one variable alone (a bound, or a truth-value
// form) and no boolean variable (a truth-value form).
bool ModelParser::store_plain_row(std::string_view op, const std::string& label, int line) {
  for (const std::vector<PlainTerm>& side : plain_terms_) {
    if (side.size() == 1 && !side[0].has_number && !side[0].name.empty()) return false;
    for (const PlainTerm& t : side)
      if (t.sym && t.sym->elem == "boolean") return false;
  }
  PlainRowStore& store = *store_;
  if (store.terms.size() + plain_terms_[0].size() + plain_terms_[1].size() > UINT32_MAX) return false;
  PlainRowStore::Row row;
  row.first_term = static_cast<std::uint32_t>(store.terms.size());
  row.left_terms = static_cast<std::uint32_t>(plain_terms_[0].size());
  row.right_terms = static_cast<std::uint32_t>(plain_terms_[1].size());
  row.op = op[0];
  row.line = line;
  row.label_at = store.labels.size();
  row.label_size = static_cast<std::uint32_t>(label.size());
  store.labels += label;
  for (const std::vector<PlainTerm>& side : plain_terms_) {
    for (const PlainTerm& t : side) {
      PlainRowStore::Term& out = store.terms.emplace_back();
      out.number = t.number;
      out.index = t.index;
      out.has_number = t.has_number;
      out.indexed = t.indexed;
      out.subtract = t.subtract;
      if (t.sym) {
        auto [it, fresh] = store_vars_.try_emplace(t.sym, static_cast<std::int32_t>(store.vars.size()));
        if (fresh) store.vars.emplace_back(t.name);
        out.var = it->second;
      }
    }
  }
  const std::size_t position = constraints_.items().size();
  if (store.runs.empty() || store.runs.back().position != position)
    store.runs.push_back({position, store.rows.size(), 0});
  ++store.runs.back().count;
  store.rows.push_back(row);
  return true;
}

// The variable of a plain term, as name_ref makes it.
Value ModelParser::plain_var(const PlainTerm& t) {
  const std::string_view sem = t.sym->elem == "boolean" ? std::string_view("boolean") : std::string_view();
  const Value& name = name_v(std::string(t.name));
  if (!t.indexed) return name_leaf(name, sem);
  if (sem.empty()) {
    if (const Value* seen = seen_indexed(name, t.index)) {
      measured_ = *seen;
      measured_depth_ = 3;
      last_shared_indexed_ = seen->identity();
      last_shared_name_ = name.identity();
      last_shared_index_ = static_cast<std::size_t>(t.index);
      return *seen;
    }
  }
  Value dims = Value::list();
  dims.items().push_back(index_leaf(t.index));
  return indexed_name_node(name, std::move(dims), sem);
}

// One plain term as parse_expr makes it (the product's right operand by its
// own parse_expr(kMul + 1)); `depth` as parse_expr counts it.
Value ModelParser::plain_term(const PlainTerm& t, int& depth) {
  Value left = t.has_number ? number_leaf(t.number) : plain_var(t);
  depth = depth_of(left);
  if (!t.has_number || t.name.empty()) return left;
  Value right = plain_var(t);
  measured_depth_ = depth_of(right);
  measured_ = right;
  const int fresh = depth_of(right);
  Value node = shared_product(left, right);
  if (node.is_none()) {
    node = make_node("binop");
    put(node, "op", interned("*"));
    put(node, "left", std::move(left));
    put(node, "right", std::move(right));
  }
  depth = std::max(depth, fresh) + 1;
  return node;
}

// A chain a + b - c ... as parse_expr makes it: each term after the first
// by its own parse_expr(kAdd + 1), a flat chain one level above its
// deepest operand.
Value ModelParser::plain_side(const std::vector<PlainTerm>& terms, int& depth) {
  Value left = plain_term(terms[0], depth);
  for (std::size_t k = 1; k < terms.size(); ++k) {
    int term_depth = 0;
    Value right = plain_term(terms[k], term_depth);
    measured_ = right;
    measured_depth_ = term_depth;
    int fresh = depth_of(right);
    if (is_add_link(left)) {
      depth = std::max(depth, fresh + 1);
      fresh = -1;
    }
    Value node = make_node("binop");
    put(node, "op", interned(terms[k].subtract ? "-" : "+"));
    put(node, "left", std::move(left));
    put(node, "right", std::move(right));
    left = std::move(node);
    if (fresh >= 0) depth = std::max(depth, fresh) + 1;
  }
  return left;
}

// `if (c) { A } else { B }` over data is a loop over one value filtered by
// c (and one filtered by !c for B): the back ends read it as a forall whose
// filter is data, and refuse a condition over decision variables as they do
// any such filter.
void ModelParser::parse_if(const Value& out) {
  const Token word = advance();  // if
  expect_punct("(");
  Value cond = parse_expr(kLowest);
  expect_punct(")");
  if (uses_dvar(cond))
    error_at(word, "an 'if' whose condition depends on decision variables is not supported. Hint: write it as "
                   "an implication, (condition) => constraint.");
  auto branch = [&](const Value& filter) {
    Value one = make_node("number");
    put(one, "value", Value::integer(1));
    Value range = make_node("range_specifier");
    put(range, "start", one);
    put(range, "end", one);
    Value spec = Value::dict();
    put(spec, "iterator", str_v("if#" + std::to_string(++hidden_names_)));
    put(spec, "range", range);
    Value iters = Value::list();
    iters.items().push_back(spec);
    Value node = make_node("forall_constraint");
    put(node, "iterators", iters);
    put(node, "index_constraint", filter);
    Value children = Value::list();
    parse_constraint(children);  // a block or one constraint
    put(node, "constraints", children);
    put(node, "lineno", Value::integer(word.line));
    out.items().push_back(node);
  };
  branch(cond);
  if (at_ident("else")) {
    advance();
    Value negated = make_node("not");
    put(negated, "value", cond);
    put(negated, "sem_type", interned("boolean"));
    branch(negated);
  }
}

Value ModelParser::parse_forall() {
  advance();  // forall
  expect_punct("(");
  IterList iters = parse_iterators();
  expect_punct(")");
  std::size_t outer = forall_iters_.size();
  for (const Value& spec : iters.iterators.items()) forall_iters_.push_back(field(spec, "iterator").as_str());

  Value node = make_node("forall_constraint");
  put(node, "iterators", iters.iterators);
  if (!iters.filter.is_none()) put(node, "index_constraint", iters.filter);
  if (accept_punct("{")) {
    Value children = Value::list();
    while (!at_punct("}")) {
      if (cur().is(TokenKind::kEof)) error_at(cur(), "expected '}' to close the forall block");
      parse_constraint(children);
    }
    advance();
    accept_punct(";");
    put(node, "constraints", children);
  } else {
    Value children = Value::list();
    parse_constraint(children);
    if (children.items().size() == 1)
      put(node, "constraint", children.items().front());
    else
      put(node, "constraints", children);
  }
  forall_iters_.resize(outer);
  pop_scope(iters.pushed);
  return node;
}

bool ModelParser::is_bool_var_ref(const Value& node) const {
  const std::string& t = type_of(node);
  return (t == "name" || t == "indexed_name") && sem_type_of(node) == "boolean";
}

// One side of a constraint or of an implication, as a "constraint" node:
// a comparison keeps its operator; a boolean variable b becomes b == 1 and
// !b becomes b == 0; any other boolean expression e becomes e == true.
Value ModelParser::constraint_side(const Value& expr, const Token& at) {
  Value e = strip_parens(expr);
  std::string t = type_of(e);
  Value c = make_node("constraint");
  if (t == "binop" && is_comparison_op(field(e, "op").as_str())) {
    put(c, "op", field(e, "op"));
    put(c, "left", field(e, "left"));
    put(c, "right", field(e, "right"));
    return c;
  }
  Value one = make_node("number");
  if (is_bool_var_ref(e)) {
    put(one, "value", Value::integer(1));
    put(c, "op", str_v("=="));
    put(c, "left", e);
    put(c, "right", one);
    return c;
  }
  if (t == "not" && is_bool_var_ref(strip_parens(field(e, "value")))) {
    put(one, "value", Value::integer(0));
    put(c, "op", str_v("=="));
    put(c, "left", strip_parens(field(e, "value")));
    put(c, "right", one);
    return c;
  }
  if (sem_type_of(e) == "boolean") {
    Value tru = make_node("boolean_literal");
    put(tru, "value", Value::boolean(true));
    put(tru, "sem_type", interned("boolean"));
    put(c, "op", str_v("=="));
    put(c, "left", e);
    put(c, "right", tru);
    return c;
  }
  error_at(at, "a constraint must be a comparison (==, !=, <, <=, >, >=), a logical expression or an implication");
}

Value ModelParser::to_constraint(const Value& expr, const Token& at) {
  Value e = strip_parens(expr);
  if (type_of(e) == "implies") {
    Value node = make_node("implication_constraint");
    // A bare boolean variable as the antecedent stays the variable itself:
    // the back ends decide what they take (b => ... is not b == 1 => ...).
    const Value ant = strip_parens(field(e, "left"));
    put(node, "antecedent", is_bool_var_ref(ant) ? ant : constraint_side(field(e, "left"), at));
    put(node, "consequent", constraint_side(field(e, "right"), at));
    return node;
  }
  return constraint_side(e, at);
}

// ---------------------------------------------------------------------------
// Iterators: `i in I, j in 1..n, k in S[i] : filter`

ModelParser::IterList ModelParser::parse_iterators() {
  IterList out;
  std::vector<Value> filters;
  do {
    if (at_punct("<")) {
      parse_tuple_pattern(out);
    } else {
    // `i, j in S` gives each name the same domain; `ordered i, j in R`
    // keeps the combinations with i < j.
    const Token ordered = cur();
    const bool is_ordered = at_ident("ordered") && ahead(1).kind == TokenKind::kIdent && !ahead(1).is_ident("in");
    if (is_ordered) advance();
    std::vector<Token> names{expect_name("a loop variable")};
    while (at_punct(",") && ahead(1).kind == TokenKind::kIdent && (ahead(2).is_punct(",") || ahead(2).is_ident("in"))) {
      advance();
      names.push_back(expect_name("a loop variable"));
    }
    for (const Token& name : names) {
      if (tuple_types_.count(name.text))
        error_at(name, "'" + name.text + "' is a tuple type; choose another loop variable name");
      for (const Token& other : names)
        if (&other != &name && other.text == name.text) error_at(name, "loop variable '" + name.text + "' is given twice");
    }
    expect_word("in");
    std::string elem;
    Value range = parse_iterator_range(elem);
    for (const Token& name : names) {
      // A loop variable may hide a global name or an outer loop variable
      // inside its loop; in the tree it gets a name of its own.
      std::string alias;
      if (symbols_.count(name.text) || find_iter(name.text)) alias = name.text + "#" + std::to_string(++hidden_names_);
      Value spec = Value::dict();
      put(spec, "iterator", str_v(alias.empty() ? name.text : alias));
      put(spec, "range", range);
      out.iterators.items().push_back(spec);
      scope_.push_back({name.text, elem, alias, Value()});
      ++out.pushed;
      Value var = make_node("name");
      put(var, "value", str_v(alias.empty() ? name.text : alias));
      if (tuple_types_.count(elem)) put(var, "sem_type", str_v(elem));
      if (Value test = domain_tests_for(var); !test.is_none()) filters.push_back(test);
    }
    pending_domain_tests_.clear();
    if (is_ordered) {
      const std::string rt = type_of(range);
      if (rt != "named_range" && rt != "range_specifier")
        error_at(ordered, "'ordered' is supported over ranges only. Hint: over a set, write the order as a "
                          "filter on the members.");
      const std::size_t first = out.iterators.items().size() - names.size();
      for (std::size_t k = first; k + 1 < out.iterators.items().size(); ++k) {
        Value a = make_node("name");
        put(a, "value", field(out.iterators.items()[k], "iterator"));
        Value b = make_node("name");
        put(b, "value", field(out.iterators.items()[k + 1], "iterator"));
        Value less = make_node("binop");
        put(less, "op", interned("<"));
        put(less, "left", a);
        put(less, "right", b);
        put(less, "sem_type", interned("boolean"));
        filters.push_back(less);
      }
    }
    }
    for (Value& test : out.tuple_tests) filters.push_back(std::move(test));
    out.tuple_tests.clear();
    if (accept_punct(":")) filters.push_back(parse_expr(kConditional));
  } while (accept_punct(","));
  for (const Value& f : filters) {
    if (out.filter.is_none()) {
      out.filter = f;
    } else {
      Value both = make_node("and");
      put(both, "left", out.filter);
      put(both, "right", f);
      put(both, "sem_type", interned("boolean"));
      out.filter = both;
    }
  }
  return out;
}

// `<a, b> in S` over a set of tuples: one hidden loop variable over S, and
// each name stands for its field of the member.
void ModelParser::parse_tuple_pattern(IterList& out) {
  const Token open = advance();  // <
  std::vector<Token> names;
  do {
    names.push_back(expect_name("a name in a tuple pattern"));
  } while (accept_punct(","));
  expect_punct(">");
  expect_word("in");
  std::string elem;
  Value range = parse_iterator_range(elem);
  auto tt = tuple_types_.find(elem);
  if (tt == tuple_types_.end())
    error_at(open, "a tuple pattern <...> needs a set of tuples after 'in'. Hint: write one loop variable "
                   "for a range or a set of values.");
  if (tt->second.size() != names.size())
    error_at(open, "the tuple pattern has " + std::to_string(names.size()) + " names but tuple type '" + elem +
                       "' has " + std::to_string(tt->second.size()) + " fields. Hint: name every field, "
                       "in order.");
  const std::string hidden = "tuple#" + std::to_string(++hidden_names_);
  Value spec = Value::dict();
  put(spec, "iterator", str_v(hidden));
  put(spec, "range", range);
  out.iterators.items().push_back(spec);
  {
    Value var = make_node("name");
    put(var, "value", str_v(hidden));
    put(var, "sem_type", str_v(elem));
    if (Value test = domain_tests_for(var); !test.is_none()) out.tuple_tests.push_back(test);
    pending_domain_tests_.clear();
  }
  // A name that is already bound (a loop variable, an index of the declaration,
  // a scalar parameter, given or computed from the data, or an earlier name of
  // this pattern) is not bound again: the member's field must equal its value,
  // so the pattern selects members.
  for (std::size_t k = 0; k < names.size(); ++k) {
    Value base = make_node("name");
    put(base, "value", str_v(hidden));
    put(base, "sem_type", str_v(elem));
    Value access = make_node("field_access");
    put(access, "base", base);
    put(access, "field", str_v(tt->second[k].name));
    if (tuple_types_.count(tt->second[k].type)) put(access, "sem_type", str_v(tt->second[k].type));
    const IterBinding* outer = find_iter(names[k].text);
    const Symbol* sym = outer ? nullptr : find_symbol(names[k].text);
    if (outer || (sym && (sym->kind == SymKind::kParam || sym->kind == SymKind::kDexpr) && sym->ndims == 0)) {
      Value match = make_node("binop");
      put(match, "op", interned("=="));
      put(match, "left", access);
      put(match, "right", name_ref(names[k].text, names[k]));
      put(match, "sem_type", interned("boolean"));
      out.tuple_tests.push_back(match);
      // Inside the loop the name reads the member's field, which equals it.
    }
    scope_.push_back({names[k].text, tt->second[k].type, "", access});
    ++out.pushed;
  }
}

// The domain after `in`: a range, a set, a member of an array of sets, or a
// set expression over them (see set_as_domain).
Value ModelParser::parse_iterator_range(std::string& elem) {
  const Token at = cur();
  if (at_punct("{") || (at_punct("(") && is_set_paren_ahead())) return set_as_domain(parse_set_expression(elem), elem, at);
  Value range = parse_plain_domain(elem);
  if (!at_set_operator()) return range;
  return set_as_domain(parse_set_operators(range, elem), elem, at);
}

Value ModelParser::parse_plain_domain(std::string& elem) {
  if (at_ident("asSet") && ahead(1).is_punct("(") && !find_symbol("asSet")) {
    // asSet(R) runs over the same values as R.
    advance();
    advance();
    Value inner = parse_plain_domain(elem);
    expect_punct(")");
    return inner;
  }
  const Token& t = cur();
  Symbol* sym = t.kind == TokenKind::kIdent ? find_symbol(t.text) : nullptr;
  // A name followed by an operator weaker than `+` (`&&`, `||`, `=>`, `?`, a
  // comparison) is the whole domain: membership binds tighter than logic.
  // An entry of an array starts a range (`z[1]..z[2]`).
  const bool entry = sym && (sym->kind == SymKind::kParam || sym->kind == SymKind::kTupleArray) && ahead(1).is_punct("[");
  if (sym && !entry && !ahead(1).is_punct("..") && infix_prec(ahead(1)) < kAdd && !ahead(1).is_punct(".")) {
    Token set_tok = advance();
    Value range;
    if (sym->kind == SymKind::kRange) {
      range = make_node("named_range");
      put(range, "name", str_v(set_tok.text));
      elem = "int";
      return range;
    }
    if (sym->kind == SymKind::kSet || sym->kind == SymKind::kTupleSet) {
      range = make_node("named_set");
      put(range, "name", str_v(set_tok.text));
      elem = sym->elem;
      return range;
    }
    if (sym->kind == SymKind::kTupleSetArray && at_punct("[")) {
      range = make_node("indexed_set");
      put(range, "name", str_v(set_tok.text));
      Value dims = parse_index_list();
      if (static_cast<int>(dims.items().size()) != sym->ndims)
        error_at(set_tok, "'" + set_tok.text + "' has " + std::to_string(sym->ndims) + " dimension(s)");
      put(range, "dimensions", dims);
      elem = sym->elem;
      return range;
    }
    if (sym->kind != SymKind::kParam)
      error_at(set_tok, "'" + set_tok.text + "' is " + kind_word(sym->kind) + ", not a range or set");
    error_at(set_tok, "expected a range or set after 'in' (a parameter bound needs a..b)");
  }
  if (t.kind == TokenKind::kIdent && !sym && !find_iter(t.text) && !reserved_words().count(t.text) &&
      !ahead(1).is_punct("(") && !ahead(1).is_punct(".."))
    error_at(t, "undeclared range or set '" + t.text + "'");
  const Token at = cur();
  Value start = parse_expr(kAdd);
  const std::string st = sem_type_of(start);
  if (!at_punct("..") && st.size() > 2 && st.front() == '{' && type_of(start) == "field_access") {
    // A set-valued tuple field: m in t.members.
    Value range = make_node("field_set");
    put(range, "expression", start);
    elem = st.substr(1, st.size() - 2);
    return range;
  }
  expect_punct("..");
  Value end = parse_expr(kAdd);
  if (uses_dvar(start) || uses_dvar(end))
    error_at(at, "the ends of a range are data: they cannot use decision variables. Hint: give the end in "
                 "the data (int n = ...;) or as a constant.");
  Value range = make_node("range_specifier");
  put(range, "start", start);
  put(range, "end", end);
  elem = "int";
  return range;
}

// ---------------------------------------------------------------------------
// Expressions (precedence climbing over the Prec table)

Value ModelParser::parse_expr(int min_prec) {
  DepthGuard guard(*this);
  Value left = parse_unary();
  // The tree grows by one level per operator of a left-associative chain
  // without any recursion here; stop it before it gets too deep to walk
  // (or to free) recursively.
  int depth = depth_of(left);
  for (;;) {
    if (min_prec <= kCompare && (at_ident("in") || (at_ident("not") && ahead(1).is_ident("in")))) {
      left = parse_membership(left);
      depth = bounded_depth(left, kMaxTreeDepth);
      continue;
    }
    const Token& op_tok = cur();
    int prec = infix_prec(op_tok);
    if (prec < 0 || prec < min_prec) break;
    const std::string op = op_tok.text;
    const Token op_tok_copy = op_tok;
    if (depth >= kMaxTreeDepth)
      error_at(op_tok, "expression nested too deeply (more than " + std::to_string(kMaxTreeDepth) +
                           " levels); split it with decision expressions or sums");
    advance();
    // The depth of the new node's children other than the old left side
    // (fresh subtrees, measured when parsed or walked bounded).
    int fresh = 0;
    if (op == "?") {
      Value then_v = parse_expr(kConditional);
      fresh = depth_of(then_v);
      expect_punct(":");
      Value else_v = parse_expr(kConditional);
      fresh = std::max(fresh, depth_of(else_v));
      Value node = make_node("conditional");
      put(node, "condition", std::move(left));
      put(node, "then", std::move(then_v));
      put(node, "else", std::move(else_v));
      left = std::move(node);
    } else if (op == "=>") {
      Value right = parse_expr(kImplies);
      fresh = depth_of(right);
      Value node = make_node("implies");
      put(node, "left", std::move(left));
      put(node, "right", std::move(right));
      put(node, "sem_type", interned("boolean"));
      left = std::move(node);
    } else if (op == "||" || op == "&&") {
      Value right = parse_expr(prec + 1);
      fresh = depth_of(right);
      Value node = make_node(op == "||" ? Key("or") : Key("and"));
      put(node, "left", std::move(left));
      put(node, "right", std::move(right));
      put(node, "sem_type", interned("boolean"));
      left = std::move(node);
    } else if (prec == kCompare) {
      Value right = parse_expr(kAdd);
      fresh = depth_of(right);
      Value node = make_node("binop");
      put(node, "op", interned(op));
      put(node, "left", std::move(left));
      put(node, "right", right);  // also the middle of a chain below
      put(node, "sem_type", interned("boolean"));
      left = node;
      if (infix_prec(cur()) == kCompare) {
        // lo <= x <= hi (in the same direction): both comparisons hold.
        const Token op2 = cur();
        auto dir = [](const std::string& o) { return o == "<" || o == "<=" ? 1 : o == ">" || o == ">=" ? -1 : 0; };
        if (dir(op) == 0 || dir(op) != dir(op2.text))
          error_at(op2, "only bounds in one direction can be chained (lo <= x <= hi). Hint: write the two "
                        "comparisons as two constraints.");
        advance();
        Value third = parse_expr(kAdd);
        // and(node, second): node is one level above the old left side and
        // the right side, second one above the right side and the third.
        depth = std::max(std::max(depth, fresh) + 1, std::max(fresh, depth_of(third)) + 1);
        fresh = 0;
        Value second = make_node("binop");
        put(second, "op", interned(op2.text));
        put(second, "left", right);
        put(second, "right", third);
        put(second, "sem_type", interned("boolean"));
        Value both = make_node("and");
        put(both, "left", node);
        put(both, "right", second);
        put(both, "sem_type", interned("boolean"));
        chains_.push_back(both);
        left = both;
        if (infix_prec(cur()) == kCompare)
          error_at(cur(), "at most two comparisons can be chained (lo <= x <= hi). Hint: write the comparisons as "
                          "separate constraints.");
      }
    } else if (op == "%" || op == "^") {
      Value right = parse_expr(op == "^" ? kPower : prec + 1);
      Value args = Value::list();
      args.items().push_back(left);
      args.items().push_back(right);
      left = data_function(op == "%" ? "mod" : "pow", args, op_tok_copy);
      depth = bounded_depth(left, kMaxTreeDepth);
      continue;
    } else {
      Value right = parse_expr(prec + 1);
      // k * sum(...) is k * (sum(...)): the sum is one operand.
      if (op == "*" || op == "/") {
        for (Value* side : {&left, &right}) {
          if (type_of(*side) == "sum") {
            Value p = make_node("parenthesized_expression");
            put(p, "expression", *side);
            if (side == &left) ++depth;  // one level more under the new node
            *side = p;
          }
        }
      }
      fresh = depth_of(right);
      // A flat chain a + b - c ... is one level above its deepest operand:
      // one more link makes it longer, not deeper (every walker goes down
      // its links with a loop).
      if ((op == "+" || op == "-") && is_add_link(left)) {
        depth = std::max(depth, fresh + 1);
        fresh = -1;
      }
      Value node;
      if (op == "*") node = shared_product(left, right);
      if (node.is_none()) {
        node = make_node("binop");
        put(node, "op", interned(op));
        put(node, "left", std::move(left));
        put(node, "right", std::move(right));
      }
      left = std::move(node);
    }
    // The new node's own level above its deepest child.
    if (fresh >= 0) depth = std::max(depth, fresh) + 1;
  }
  measured_ = left;
  measured_depth_ = depth;
  return left;
}

Value ModelParser::parse_unary() {
  DepthGuard guard(*this);
  if (accept_punct("-")) {
    Value operand = parse_unary();
    if (type_of(operand) == "number") {  // fold -3 into the literal -3
      const Value& v = field(operand, "value");
      if (v.is_int()) return number_leaf(-v.as_int());
      return number_leaf(-v.as_float());
    }
    Value node = make_node("uminus");
    put(node, "value", operand);
    return node;
  }
  if (accept_punct("+")) return parse_unary();
  if (accept_punct("!")) {
    Value operand = parse_unary();
    Value node = make_node("not");
    put(node, "value", operand);
    put(node, "sem_type", interned("boolean"));
    return node;
  }
  return parse_postfix(parse_primary());
}

Value ModelParser::parse_primary() {
  const Token t = cur();
  switch (t.kind) {
    case TokenKind::kInt: {
      advance();
      return number_leaf(t.ival);
    }
    case TokenKind::kFloat: {
      advance();
      return number_leaf(t.fval);
    }
    case TokenKind::kString: {
      advance();
      Value n = make_node("string_literal");
      put(n, "value", str_v(t.text));
      return n;
    }
    case TokenKind::kEof:
      error_at(t, "expected an expression");
    case TokenKind::kPunct:
      if (t.text == "(") {
        advance();
        Value inner = parse_expr(kLowest);
        expect_punct(")");
        Value n = make_node("parenthesized_expression");
        put(n, "expression", inner);
        std::string st = sem_type_of(inner);
        if (!st.empty()) put(n, "sem_type", str_v(st));
        return n;
      }
      if (t.text == "<") {
        advance();
        Value elements = Value::list();
        do {
          elements.items().push_back(parse_expr(kAdd));
        } while (accept_punct(","));
        expect_punct(">");
        Value n = make_node("tuple_literal");
        put(n, "elements", elements);
        return n;
      }
      error_at(t, "expected an expression");
    case TokenKind::kIdent:
      break;
  }

  // Words
  if (t.text == "true" || t.text == "false") {
    advance();
    Value n = make_node("boolean_literal");
    put(n, "value", Value::boolean(t.text == "true"));
    put(n, "sem_type", interned("boolean"));
    return n;
  }
  if (t.text == "sum") return parse_aggregate("sum");
  const bool call = ahead(1).is_punct("(");
  if (call && (t.text == "min" || t.text == "max")) {
    // min(i in I) e is an aggregate; min(a, b, ...) the smallest argument.
    if (ahead(2).kind == TokenKind::kIdent && ahead(3).is_ident("in"))
      return parse_aggregate(t.text == "min" ? "min_agg" : "max_agg");
    advance();
    Value n = make_node(t.text == "min" ? Key("minl") : Key("maxl"));
    put(n, "args", parse_call_args());
    return n;
  }
  if (call && (t.text == "minl" || t.text == "maxl")) {
    advance();
    Value n = make_node(t.text);
    put(n, "args", parse_call_args());
    return n;
  }
  if (reserved_words().count(t.text)) error_at(t, "expected an expression");
  if (!call && !find_symbol(t.text) && !find_iter(t.text) && (t.text == "maxint" || t.text == "infinity")) {
    advance();
    Value n = make_node("number");
    if (t.text == "maxint")
      put(n, "value", Value::integer(2147483647));
    else
      put(n, "value", Value::real(std::numeric_limits<double>::infinity()));
    return n;
  }
  if (call && t.text == "card" && !find_symbol(t.text) && !find_iter(t.text)) {
    // card(S): the number of members, as the sum of 1 over S.
    advance();
    expect_punct("(");
    std::string elem;
    Value range = parse_iterator_range(elem);
    expect_punct(")");
    const std::string hidden = "card#" + std::to_string(++hidden_names_);
    Value spec = Value::dict();
    put(spec, "iterator", str_v(hidden));
    put(spec, "range", range);
    Value iters = Value::list();
    iters.items().push_back(spec);
    Value one = make_node("number");
    put(one, "value", Value::integer(1));
    Value count = make_node("sum");
    put(count, "iterators", iters);
    put(count, "expression", one);
    Value var = make_node("name");
    put(var, "value", str_v(hidden));
    if (tuple_types_.count(elem)) put(var, "sem_type", str_v(elem));
    if (Value test = domain_tests_for(var); !test.is_none()) put(count, "index_constraint", test);
    pending_domain_tests_.clear();
    Value p = make_node("parenthesized_expression");
    put(p, "expression", count);
    return p;
  }
  if (call && !find_symbol(t.text) && !find_iter(t.text) && t.text != "sqrt" && is_data_function(t.text)) {
    advance();
    return data_function(t.text, parse_call_args(), t);
  }
  if (call && !find_symbol(t.text) && !find_iter(t.text)) {
    if (t.text != "sqrt")
      error_at(t, "unsupported function '" + t.text +
                      "' (supported: sqrt, abs, ceil, floor, round, ftoi, pow, div, mod, min, max, minl, maxl)");
    advance();
    Value n = make_node("funcall");
    put(n, "name", str_v(t.text));
    Value args = parse_call_args();
    if (args.items().size() != 1) error_at(t, "sqrt takes exactly one argument");
    put(n, "args", args);
    return n;
  }
  advance();
  return name_ref(t.text, t);
}

// `e in S` (`e not in S`) over a set or range of data is the count of the
// members equal to e, compared with 0: `sum(m in S: m == e) 1 >= 1`.
Value ModelParser::parse_membership(const Value& member) {
  const Token at = cur();
  const bool negated = at.is_ident("not");
  if (negated) advance();
  advance();  // in
  std::string elem;
  Value set = parse_set_expression(elem);
  if (uses_dvar(member))
    error_at(at, "a membership test ('in') applies to data and loop indices only, not to decision variables. "
                 "Hint: test membership in a filter over data.");
  if (is_plain_domain(set)) return membership_count(member, set, elem, negated);
  Value test = member_test(member, set, elem, at);
  if (!negated) return test;
  Value n = make_node("not");
  put(n, "value", test);
  put(n, "sem_type", interned("boolean"));
  return n;
}

// `e in D` over one plain domain: the count of the members of D equal to e,
// compared with 0: `sum(m in D: m == e) 1 >= 1` (`== 0` when negated).
Value ModelParser::membership_count(const Value& member, const Value& range, const std::string& elem, bool negated) {
  const std::string hidden = "in#" + std::to_string(++hidden_names_);
  Value spec = Value::dict();
  put(spec, "iterator", str_v(hidden));
  put(spec, "range", range);
  Value iters = Value::list();
  iters.items().push_back(spec);
  Value m = make_node("name");
  put(m, "value", str_v(hidden));
  if (tuple_types_.count(elem)) put(m, "sem_type", str_v(elem));
  Value same = make_node("binop");
  put(same, "op", interned("=="));
  put(same, "left", m);
  put(same, "right", member);
  put(same, "sem_type", interned("boolean"));
  Value one = make_node("number");
  put(one, "value", Value::integer(1));
  Value count = make_node("sum");
  put(count, "iterators", iters);
  put(count, "expression", one);
  put(count, "index_constraint", same);
  Value p = make_node("parenthesized_expression");
  put(p, "expression", count);
  Value bound = make_node("number");
  put(bound, "value", Value::integer(negated ? 0 : 1));
  Value test = make_node("binop");
  put(test, "op", interned(negated ? "==" : ">="));
  put(test, "left", p);
  put(test, "right", bound);
  put(test, "sem_type", interned("boolean"));
  return test;
}

bool contains_sum(const Value& node) {
  return any_dict_node(node, [](const Value& n) { return type_of(n) == "sum"; });
}

// The ends of a dimension a..b are worked out before any sum can be: a sum
// there (card(S), or a parameter computed with one) is refused with its line
// (a named range or a loop's range may use one).
void ModelParser::check_range_end(const Value& end, const Token& at) {
  if (contains_sum(end))
    error_at(at, "the ends of a range cannot use sums or card(). Hint: give the end in the data "
                 "(int n = ...;) or as a constant.");
}

bool ModelParser::uses_dvar(const Value& node) const {
  return any_dict_node(node, [this](const Value& n) {
    const std::string t = type_of(n);
    const Value* name = t == "name" ? n.get("value") : t == "indexed_name" ? n.get("name") : nullptr;
    if (name && name->is_str() && !find_iter(name->as_str())) {
      auto it = symbols_.find(name->as_str());
      if (it != symbols_.end() && it->second.kind == SymKind::kDvar) return true;
    }
    return false;
  });
}

// abs, ceil, floor, round, ftoi, pow, div, mod (and the operators % and ^)
// apply to data only: folded here when the arguments are constants of the
// model, else left as a call that the back end evaluates with the data.
Value ModelParser::data_function(const std::string& fn, Value args, const Token& at) {
  const std::size_t arity = data_function_arity(fn);
  if (args.items().size() != arity)
    error_at(at, fn + "() takes " + std::to_string(arity) + " argument(s), got " +
                     std::to_string(args.items().size()) + ". Hint: write " + fn +
                     (arity == 1 ? "(a)." : "(a, b)."));
  if (uses_dvar(args))
    error_at(at, "the function " + fn + "() applies to data only, not to decision variables. Hint: write the "
                 "relation with linear constraints on a new variable instead.");
  Value n = make_node("funcall");
  put(n, "name", str_v(fn));
  put(n, "args", args);
  std::vector<Value> values;
  for (const Value& a : args.items()) {
    Value e = strip_parens(a);
    std::string t = type_of(e);
    if (t == "number") {
      values.push_back(field(e, "value"));
    } else if (t == "name" && !find_iter(field(e, "value").as_str())) {
      Symbol* sym = find_symbol(field(e, "value").as_str());
      if (!sym || !sym->has_inline) return n;
      values.push_back(sym->inline_value);
    } else {
      return n;
    }
  }
  DataFunctionResult r = apply_data_function(fn, values);
  if (!r.error.empty()) error_at(at, r.error + ". Hint: change the constants given to " + fn + "().");
  Value lit = make_node("number");
  put(lit, "value", r.value);
  return lit;
}

Value ModelParser::parse_call_args() {
  expect_punct("(");
  Value args = Value::list();
  if (!at_punct(")")) {
    do {
      args.items().push_back(parse_expr(kLowest));
    } while (accept_punct(","));
  }
  expect_punct(")");
  return args;
}

Value ModelParser::parse_aggregate(const std::string& kind) {
  const Token at = advance();  // sum / min / max
  expect_punct("(");
  IterList iters = parse_iterators();
  expect_punct(")");
  Value body = parse_expr(kMul);
  pop_scope(iters.pushed);
  if (kind != "sum" && uses_dvar(body))
    error_at(at, std::string(kind == "min_agg" ? "min" : "max") +
                     "(i in ...) applies to data only, not to decision variables. Hint: bound the expression "
                     "with a new variable and one constraint per member instead.");
  Value n = make_node(kind);
  put(n, "iterators", iters.iterators);
  put(n, "expression", body);
  if (!iters.filter.is_none()) put(n, "index_constraint", iters.filter);
  return n;
}

// A name in an expression: a loop variable, a declared symbol (indexed when
// followed by '['), or a decision expression, which is expanded in place.
Value ModelParser::name_ref(const std::string& name, const Token& tok) {
  if (const IterBinding* it = find_iter(name)) {
    if (!it->replacement.is_none()) {  // a fresh node for each use
      Value n = make_node("field_access");
      for (const auto& [k, v] : it->replacement.as_dict().items()) n.as_dict().set(k, v);
      return n;
    }
    return name_leaf(name_v(it->alias.empty() ? name : it->alias),
                     tuple_types_.count(it->elem) ? std::string_view(it->elem) : std::string_view());
  }
  Symbol* sym = find_symbol(name);
  if (!sym) {
    if (tuple_types_.count(name)) error_at(tok, "'" + name + "' is a tuple type, not a value");
    if (auto skipped = skipped_reports_.find(name); skipped != skipped_reports_.end())
      error_at(tok, "'" + name + "' reads decision variables after the constraints (line " +
                        std::to_string(skipped->second) + "), where it was skipped as a report of the solution; "
                        "the model cannot use it");
    error_at(tok, "undeclared symbol '" + name + "'");
  }
  if (sym->kind == SymKind::kDexpr) return expand_dexpr(*sym, tok);
  // Sets and ranges are domains, not values: they appear after `in` only.
  if (sym->kind == SymKind::kRange || sym->kind == SymKind::kSet || sym->kind == SymKind::kTupleSet ||
      sym->kind == SymKind::kTupleSetArray)
    error_at(tok, "'" + name + "' is " + kind_word(sym->kind) + "; use it after 'in', e.g. sum(i in " + name + ")");
  if (sym->single_tuple) {
    if (at_punct("[")) error_at(tok, "'" + name + "' is a single tuple, not an array; write " + name + ".field");
    Value one = make_node("number_literal_index");
    put(one, "value", Value::integer(1));
    Value dims = Value::list();
    dims.items().push_back(one);
    Value n = make_node("indexed_name");
    put(n, "name", name_v(name));
    put(n, "dimensions", dims);
    put(n, "sem_type", str_v(sym->elem));
    return n;
  }
  std::string sem;
  if (sym->kind == SymKind::kDvar && sym->elem == "boolean") sem = "boolean";
  if (sym->kind == SymKind::kTupleArray) sem = sym->elem;
  if (at_punct("[")) {
    // x[17] met before: its shared node, without building the index list again.
    if (sym->ndims == 1 && sem.empty() && ahead(1).kind == TokenKind::kInt && ahead(2).is_punct("]") &&
        !ahead(3).is_punct("[")) {
      const std::int64_t index = ahead(1).ival;
      if (const Value* seen = seen_indexed(name_v(name), index)) {
        for (int k = 0; k < 3; ++k) advance();
        measured_ = *seen;
        measured_depth_ = 3;
        last_shared_indexed_ = seen->identity();
        last_shared_name_ = name_v(name).identity();
        last_shared_index_ = static_cast<std::size_t>(index);
        return *seen;
      }
    }
    Value dims = parse_index_list();
    if (sym->ndims > 0 && static_cast<int>(dims.items().size()) != sym->ndims)
      error_at(tok, "'" + name + "' has " + std::to_string(sym->ndims) + " dimension(s), " +
                        std::to_string(dims.items().size()) + " index(es) given");
    if (sym->ndims == 0) error_at(tok, "'" + name + "' is not indexed");
    return indexed_name_node(name_v(name), std::move(dims), sem);
  }
  if (sym->ndims > 0) error_at(tok, "'" + name + "' is indexed; write " + name + "[...]");
  return name_leaf(name_v(name), sym->kind == SymKind::kDvar ? std::string_view(sem) : std::string_view());
}

Value ModelParser::parse_index_list() {
  Value dims = Value::list();
  while (accept_punct("[")) {
    do {
      if (cur().kind == TokenKind::kInt && (ahead(1).is_punct("]") || ahead(1).is_punct(","))) {
        // A written-out integer index: its index node straight away.
        dims.items().push_back(index_leaf(advance().ival));
        continue;
      }
      dims.items().push_back(to_index(parse_expr(kLowest)));
    } while (accept_punct(","));
    expect_punct("]");
  }
  return dims;
}

Value ModelParser::to_index(const Value& expr) {
  if (type_of(expr) == "number" && field(expr, "value").is_int()) return index_leaf(field(expr, "value").as_int());
  if (std::optional<Value> n = scalar_index(expr)) return *n;
  if (type_of(expr) == "tuple_literal") {
    Value n = make_node("tuple_literal");
    Value elements = Value::list();
    for (const Value& e : field(expr, "elements").items()) elements.items().push_back(to_index(e));
    put(n, "elements", elements);
    return n;
  }
  return expr;
}

Value ModelParser::parse_postfix(Value base) {
  while (at_punct(".")) {
    advance();
    Token f = cur();
    if (f.kind != TokenKind::kIdent) error_at(f, "expected a field name after '.'");
    advance();
    std::string base_type = sem_type_of(base);
    std::string field_type;
    const TupleField* array_field = nullptr;
    auto tt = tuple_types_.find(base_type);
    if (tt != tuple_types_.end()) {
      bool found = false;
      for (const TupleField& tf : tt->second)
        if (tf.name == f.text) {
          found = true;
          field_type = tf.type;
          if (tf.size >= 0) array_field = &tf;
        }
      if (!found) error_at(f, "tuple type '" + base_type + "' has no field '" + f.text + "'");
    }
    Value n = make_node("field_access");
    put(n, "base", base);
    put(n, "field", str_v(f.text));
    if (tuple_types_.count(field_type) || (!field_type.empty() && field_type.front() == '{'))
      put(n, "sem_type", str_v(field_type));
    if (array_field) {
      // t.w[k]: the entry of an array field, counted from the field's first index.
      if (!at_punct("[")) error_at(f, "the field '" + f.text + "' is an array; write " + f.text + "[index]");
      advance();
      Value index = parse_expr(kLowest);
      expect_punct("]");
      if (uses_dvar(index)) error_at(f, "the index of the array field '" + f.text + "' must be data");
      Value element = make_node("tuple_field_element");
      put(element, "base", n);
      put(element, "index", index);
      put(element, "start", Value::integer(array_field->start));
      put(element, "size", Value::integer(array_field->size));
      n = element;
    }
    base = n;
  }
  return base;
}


// ---------------------------------------------------------------------------
// Sets computed from sets: `A union B`, `inter`, `diff`, `symdiff` (left to
// right, parentheses group), set literals `{a, b}` and comprehensions
// `{e | i in S: cond}`. They are data: a set that no loop variable enters is
// declared as a set of its own ("computed_set"), whose members are worked
// out once the data is read (opl/computed_data); one that moves with the
// enclosing loops is a loop domain of its own (see set_as_domain).

using Substitution = std::unordered_map<std::string, Value>;  // loop variable -> expression
Value substitute(const Value& v, const Substitution& subst, bool in_index);

// `{k | k in D: cond}`: a comprehension whose members are its own loop
// variable's values, which a loop may run over as D filtered by cond.
bool is_identity_comprehension(const Value& set) {
  if (type_of(set) != "set_comprehension") return false;
  const Value& iters = field(set, "iterators");
  if (!iters.is_list() || iters.items().size() != 1) return false;
  const Value& e = field(set, "expression");
  return type_of(e) == "name" && field(e, "value") == field(iters.items()[0], "iterator");
}

// The condition of an identity comprehension for `member` in place of its
// loop variable (None when it has none).
Value comprehension_condition(const Value& set, const Value& member) {
  const Value& filter = field(set, "index_constraint");
  if (filter.is_none()) return Value();
  Substitution subst;
  subst[field(field(set, "iterators").items()[0], "iterator").as_str()] = member;
  return substitute(filter, subst, false);
}

Value copy_tree(const Value& v) {
  if (is_add_link(v)) return map_add_chain(v, [](const Value&, const Value& child) { return copy_tree(child); });
  if (v.is_dict()) {
    Value out = Value::dict();
    for (const auto& [k, child] : v.as_dict().items()) out.as_dict().set(k, copy_tree(child));
    return out;
  }
  if (v.is_list()) {
    Value out = Value::list();
    for (const Value& item : v.items()) out.items().push_back(copy_tree(item));
    return out;
  }
  return v;
}

Value boolean_node(std::string_view kind, Value left, Value right) {
  Value n = make_node(kind);
  put(n, "left", std::move(left));
  put(n, "right", std::move(right));
  put(n, "sem_type", interned("boolean"));
  return n;
}

Value not_node(Value operand) {
  Value n = make_node("not");
  put(n, "value", std::move(operand));
  put(n, "sem_type", interned("boolean"));
  return n;
}

bool is_numeric_type(const std::string& t) { return t == "int" || t == "float"; }

bool ModelParser::at_set_operator() {
  const Token& t = cur();
  return t.kind == TokenKind::kIdent &&
         (t.text == "union" || t.text == "inter" || t.text == "diff" || t.text == "symdiff");
}

Value ModelParser::parse_set_expression(std::string& elem) {
  Value left = parse_set_operand(elem);
  return parse_set_operators(std::move(left), elem);
}

Value ModelParser::parse_set_operators(Value left, std::string& elem) {
  DepthGuard guard(*this);
  while (at_set_operator()) {
    const Token op = advance();
    std::string right_elem;
    Value right = parse_set_operand(right_elem);
    if (elem.empty()) {
      elem = right_elem;
    } else if (!right_elem.empty() && right_elem != elem &&
               !(is_numeric_type(elem) && is_numeric_type(right_elem))) {
      error_at(op, "'" + op.text + "' joins a set of " + elem + " with a set of " + right_elem +
                       ". Hint: both sets must hold the same type.");
    }
    Value n = make_node("set_operation");
    put(n, "op", str_v(op.text));
    put(n, "left", std::move(left));
    put(n, "right", std::move(right));
    left = std::move(n);
  }
  return left;
}

// How far ahead the bracket that opens at the cursor is closed (the offset
// of its closing token), or npos when the text ends first.
std::size_t ModelParser::bracket_close_ahead() {
  int depth = 0;
  for (std::size_t k = 0;; ++k) {
    const Token& t = ahead(k);
    if (t.is(TokenKind::kEof)) return std::string::npos;
    depth += bracket_step(t);
    if (depth == 0) return k;
  }
}

// Whether the '(' at the cursor opens a set expression rather than the
// first end of a range `(a)..b`.
bool ModelParser::is_set_paren_ahead() {
  const std::size_t close = bracket_close_ahead();
  if (close == std::string::npos) return false;
  const Token& after = ahead(close + 1);
  return !after.is_punct("..") && infix_prec(after) < 0;
}

Value ModelParser::parse_set_operand(std::string& elem) {
  DepthGuard guard(*this);
  if (at_punct("(") && is_set_paren_ahead()) {
    advance();
    Value inner = parse_set_expression(elem);
    expect_punct(")");
    return inner;
  }
  if (at_punct("{")) return parse_set_braces(elem);
  return parse_plain_domain(elem);
}

// Whether the `open` token at the cursor starts a comprehension: a '|'
// stands at its own level before the bracket that closes it.
bool ModelParser::is_comprehension_ahead(const char* open) {
  if (!at_punct(open)) return false;
  int depth = 0;
  for (std::size_t k = 0;; ++k) {
    const Token& t = ahead(k);
    if (t.is(TokenKind::kEof)) return false;
    depth += bracket_step(t);
    if (depth == 0) return false;
    if (depth == 1 && t.is_punct("|")) return true;
    if (depth == 1 && t.is_punct(";")) return false;
  }
}

// Whether a set operator follows the braces that open at the cursor.
bool ModelParser::set_operator_after_braces() {
  const std::size_t close = bracket_close_ahead();
  if (close == std::string::npos) return false;
  const Token& after = ahead(close + 1);
  return after.kind == TokenKind::kIdent &&
         (after.text == "union" || after.text == "inter" || after.text == "diff" || after.text == "symdiff");
}

// `{ e | iterators }` or `[ e | iterators ]` (`[ k : e | iterators ]` when
// keyed), the opening token at the cursor. The element stands before the
// loop that binds its names: its tokens are set aside, the loop is read,
// and then the element with the loop's names in scope.
ModelParser::Comprehension ModelParser::parse_comprehension(const char* close, bool keyed) {
  advance();  // { or [
  std::vector<Token> element;
  int depth = 0;
  while (!(depth == 0 && at_punct("|"))) {
    if (cur().is(TokenKind::kEof)) error_at(cur(), "expected '|' in a comprehension");
    if (at_punct("(") || at_punct("[") || at_punct("{")) ++depth;
    if (at_punct(")") || at_punct("]") || at_punct("}")) --depth;
    element.push_back(advance());
  }
  Token bar = advance();  // |
  if (element.empty()) error_at(bar, "a comprehension needs an element before '|'");
  Comprehension c;
  c.iters = parse_iterators();
  expect_punct(close);
  element.push_back(bar);
  lex_.replay(std::move(element));
  Value first = parse_expr(kImplies);
  if (keyed && accept_punct(":")) {
    c.key = first;
    c.value = parse_expr(kLowest);
  } else {
    c.value = first;
  }
  expect_punct("|");
  return c;
}

Value ModelParser::parse_set_braces(std::string& elem) {
  const Token open = cur();
  if (is_comprehension_ahead("{")) {
    Comprehension c = parse_comprehension("}", false);
    // The element's type: a loop variable's own, or what a literal shows.
    const Value& v = c.value;
    const std::string t = type_of(v);
    if (!sem_type_of(v).empty() && sem_type_of(v) != "boolean") elem = sem_type_of(v);
    else if (t == "name" && find_iter(field(v, "value").as_str())) elem = find_iter(field(v, "value").as_str())->elem;
    else if (t == "string_literal") elem = "string";
    pop_scope(c.iters.pushed);
    if (uses_dvar(c.value) || uses_dvar(c.iters.filter))
      error_at(open, "a set comprehension is data: its members and condition cannot use decision variables. "
                     "Hint: write the condition as a constraint.");
    Value n = make_node("set_comprehension");
    put(n, "iterators", c.iters.iterators);
    if (!c.iters.filter.is_none()) put(n, "index_constraint", c.iters.filter);
    put(n, "expression", c.value);
    put(n, "lineno", Value::integer(open.line));
    return n;
  }
  advance();  // {
  Value elements = Value::list();
  if (!at_punct("}")) {
    do {
      elements.items().push_back(parse_expr(kOr));
    } while (accept_punct(","));
  }
  expect_punct("}");
  if (uses_dvar(elements))
    error_at(open, "the members of a set are data: they cannot be decision variables.");
  if (!elements.items().empty()) {
    const Value& first = elements.items().front();
    const std::string t = type_of(first);
    if (t == "string_literal") elem = "string";
    else if (t == "number") elem = field(first, "value").is_int() ? "int" : "float";
    else if (!sem_type_of(first).empty() && sem_type_of(first) != "boolean") elem = sem_type_of(first);
  }
  Value n = make_node("set_literal");
  put(n, "elements", elements);
  put(n, "lineno", Value::integer(open.line));
  return n;
}

// Whether a node reads a loop variable of the enclosing loops.
bool ModelParser::uses_loop_variables(const Value& node) const {
  if (scope_.empty()) return false;
  std::unordered_set<std::string> names;
  for (const IterBinding& b : scope_) {
    if (!b.replacement.is_none()) names.insert(field(field(b.replacement, "base"), "value").as_str());
    else names.insert(b.alias.empty() ? b.name : b.alias);
  }
  return any_dict_node(node, [&](const Value& v) {
    const std::string t = type_of(v);
    const Value* n = t == "name" ? v.get("value") : t == "name_reference_index" ? v.get("name") : nullptr;
    return n && n->is_str() && names.count(n->as_str()) > 0;
  });
}

// A set expression as a set of its own, declared before its first use and
// worked out with the data; the named set in its place.
Value ModelParser::hoist_set(const Value& expr, const std::string& elem, int line) {
  // The same expression written again is the same set: one declaration,
  // worked out once (line numbers aside, the printed trees are equal).
  auto without_lines = [](const Value& v, const auto& self) -> Value {
    if (is_add_link(v)) {
      Value out = map_add_chain(v, [&](const Value&, const Value& child) { return self(child, self); });
      for (Value* link = &out; is_add_link(*link); link = link->as_dict().find(Value::str("left")))
        link->as_dict().erase(Value::str("lineno"));
      return out;
    }
    if (v.is_dict()) {
      Value out = Value::dict();
      for (const auto& [k, child] : v.as_dict().items())
        if (!(k.is_str() && k.as_str() == "lineno")) out.as_dict().set(k, self(child, self));
      return out;
    }
    if (v.is_list()) {
      Value out = Value::list();
      for (const Value& item : v.items()) out.items().push_back(self(item, self));
      return out;
    }
    return v;
  };
  const std::string key = elem + "|" + py_repr(without_lines(expr, without_lines));
  if (auto it = hoisted_.find(key); it != hoisted_.end()) {
    Value range = make_node("named_set");
    put(range, "name", str_v(it->second));
    return range;
  }
  const std::string name = "set#" + std::to_string(++hidden_names_);
  hoisted_.emplace(key, name);
  const bool tuples = tuple_types_.count(elem) > 0;
  Value decl = make_node("computed_set");
  put(decl, "name", str_v(name));
  // A set of values takes its type from its members once they are known.
  if (tuples) put(decl, "tuple_type", str_v(elem));
  put(decl, "expression", expr);
  put(decl, "lineno", Value::integer(line));
  Symbol sym;
  sym.kind = tuples ? SymKind::kTupleSet : SymKind::kSet;
  sym.elem = elem;
  sym.decl = decl;
  declarations_.items().push_back(decl);
  symbols_.emplace(name, std::move(sym));
  Value range = make_node("named_set");
  put(range, "name", str_v(name));
  return range;
}

// A set expression after `in` in a loop. Without loop variables in it, it
// is a set of its own; with them, `A inter {..}` runs over A and tests the
// loop variable against the members written in braces, `A diff {..}` tests
// that it is none of them (the tests wait in pending_domain_tests_ for the
// loop variable), and a comprehension of its own loop variable runs over
// its domain with its condition. Any other is a "set_expression" domain
// that the back ends work out for each value of the enclosing loops.
Value ModelParser::set_as_domain(const Value& expr, const std::string& elem, const Token& at) {
  if (is_plain_domain(expr)) return expr;
  if (!uses_loop_variables(expr)) return hoist_set(expr, elem, at.line);
  const std::string t = type_of(expr);
  const std::string op = t == "set_operation" ? field(expr, "op").as_str() : std::string();
  // Members written out (`R diff {i}`) are tested by equalities, which cost
  // nothing to build; a set to search is worked out instead (below).
  auto written_out = [](const Value& set, const auto& self) -> bool {
    const std::string st = type_of(set);
    if (st == "set_literal") return true;
    return st == "set_operation" && self(field(set, "left"), self) && self(field(set, "right"), self);
  };
  if ((op == "inter" || op == "diff") && written_out(field(expr, "right"), written_out)) {
    Value domain = set_as_domain(field(expr, "left"), elem, at);
    pending_domain_tests_.emplace_back(op == "diff", field(expr, "right"));
    return domain;
  }
  if (is_identity_comprehension(expr)) {
    // j in {k | k in D: cond(k)} runs over D with cond(j) as a filter.
    Value domain = field(field(expr, "iterators").items()[0], "range");
    if (!field(expr, "index_constraint").is_none()) pending_domain_tests_.emplace_back(false, expr);
    return domain;
  }
  // Any other set that moves with the loop is worked out where the loop runs.
  Value domain = make_node("set_expression");
  put(domain, "expression", expr);
  return domain;
}

// The membership tests that the last loop domain left, for one loop
// variable, joined with &&; None when there are none.
Value ModelParser::domain_tests_for(const Value& loop_variable) {
  Value out;
  for (const auto& [negated, set] : pending_domain_tests_) {
    // The domain of an identity comprehension is its own domain: only its condition is left.
    Value test = is_identity_comprehension(set) && !negated && is_plain_domain(field(field(set, "iterators").items()[0], "range"))
                     ? comprehension_condition(set, loop_variable)
                     : member_test(loop_variable, set, sem_type_of(loop_variable), cur());
    if (negated) test = not_node(test);
    out = out.is_none() ? test : boolean_node("and", out, test);
  }
  return out;
}

// `member in set` for any set expression, as tests the back ends take:
// counts over plain domains joined by &&, || and !.
Value ModelParser::member_test(const Value& member, const Value& set, const std::string& elem, const Token& at) {
  const std::string t = type_of(set);
  if (is_plain_domain(set)) return membership_count(copy_tree(member), set, elem, false);
  if (t == "set_operation") {
    const std::string op = field(set, "op").as_str();
    auto in = [&](Key side) { return member_test(member, field(set, side), elem, at); };
    if (op == "union") return boolean_node("or", in("left"), in("right"));
    if (op == "inter") return boolean_node("and", in("left"), in("right"));
    if (op == "diff") return boolean_node("and", in("left"), not_node(in("right")));
    return boolean_node("or", boolean_node("and", in("left"), not_node(in("right"))),
                        boolean_node("and", not_node(in("left")), in("right")));
  }
  if (t == "set_literal") {
    Value out;
    for (const Value& e : field(set, "elements").items()) {
      Value same = make_node("binop");
      put(same, "op", interned("=="));
      put(same, "left", copy_tree(member));
      put(same, "right", copy_tree(e));
      put(same, "sem_type", interned("boolean"));
      out = out.is_none() ? same : boolean_node("or", out, same);
    }
    if (out.is_none()) {
      out = make_node("boolean_literal");
      put(out, "value", Value::boolean(false));
      put(out, "sem_type", interned("boolean"));
    }
    return out;
  }
  if (!uses_loop_variables(set)) return membership_count(copy_tree(member), hoist_set(set, elem, at.line), elem, false);
  if (is_identity_comprehension(set)) {
    // e in {k | k in D: cond(k)}: e in D and cond(e).
    Value in_domain = member_test(member, field(field(set, "iterators").items()[0], "range"), elem, at);
    Value condition = comprehension_condition(set, copy_tree(member));
    return condition.is_none() ? in_domain : boolean_node("and", in_domain, condition);
  }
  error_at(at, "a set comprehension that uses the loop variable of an enclosing loop and computes its members "
               "cannot be tested for membership. Hint: write its condition into the filter instead.");
}

// `{T} S = <set expression>;`: a set worked out from other sets and the data.
void ModelParser::parse_computed_set_declaration(const Token& name, const std::string& elem, bool tuples, int line) {
  const Token at = cur();
  std::string got;
  Value expr = parse_set_expression(got);
  if (!got.empty() && got != elem && !(is_numeric_type(got) && is_numeric_type(elem)) &&
      (tuples || tuple_types_.count(got)))
    error_at(at, "set '" + name.text + "' is declared {" + elem + "} but its expression gives members of type " +
                     got + ".");
  expect_punct(";");
  Symbol sym;
  sym.kind = tuples ? SymKind::kTupleSet : SymKind::kSet;
  sym.elem = elem;
  sym.decl = make_node("computed_set");
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, tuples ? Key("tuple_type") : Key("element_type"), str_v(elem));
  put(sym.decl, "expression", expr);
  put(sym.decl, "lineno", Value::integer(line));
  declare(name, std::move(sym));
}

// `{T} S[I] = ...;` (members from the data), `{T} S[I] = [{...}, {...}];`
// (one set per position) or `{T} S[i in I] = <set expression of i>;`.
void ModelParser::parse_set_array_declaration(const Token& name, const std::string& elem, bool tuples, int line) {
  DeclDims dims = parse_decl_dims();
  Symbol sym;
  sym.kind = SymKind::kTupleSetArray;
  sym.elem = elem;
  sym.ndims = static_cast<int>(dims.dimensions.items().size());
  if (!accept_punct("=") || accept_punct("...")) {
    pop_scope(dims.pushed);
    sym.decl = make_node("set_of_tuples_array_external");
    put(sym.decl, "name", str_v(name.text));
    put(sym.decl, tuples ? Key("tuple_type") : Key("element_type"), str_v(elem));
    put(sym.decl, "dimensions", dims.dimensions);
  } else if (at_punct("[") && !is_comprehension_ahead("[")) {
    pop_scope(dims.pushed);
    // One set expression per position, nested once per further dimension.
    auto level = [&](const auto& self, int depth) -> Value {
      if (depth > kMaxDataNesting) error_at(cur(), "data nested too deeply");
      if (accept_punct("[")) {
        Value items = Value::list();
        if (!at_punct("]")) {
          do {
            items.items().push_back(self(self, depth + 1));
          } while (accept_punct(","));
        }
        expect_punct("]");
        return items;
      }
      std::string got;
      return parse_set_expression(got);
    };
    sym.decl = make_node("computed_set_array");
    put(sym.decl, "name", str_v(name.text));
    put(sym.decl, tuples ? Key("tuple_type") : Key("element_type"), str_v(elem));
    put(sym.decl, "dimensions", dims.dimensions);
    put(sym.decl, "value", level(level, 0));
  } else {
    for (const std::string& n : dims.iter_names)
      if (n.empty())
        error_at(name, "an array of sets computed from an expression names its indices. Hint: write {" + elem +
                           "} " + name.text + "[i in I] = (a set expression of i);");
    std::string got;
    Value expr = parse_set_expression(got);
    pop_scope(dims.pushed);
    sym.decl = make_node("computed_set_array");
    put(sym.decl, "name", str_v(name.text));
    put(sym.decl, tuples ? Key("tuple_type") : Key("element_type"), str_v(elem));
    put(sym.decl, "dimensions", dims.dimensions);
    put(sym.decl, "iterators", dims.iterators);
    put(sym.decl, "expression", expr);
  }
  put(sym.decl, "lineno", Value::integer(line));
  expect_punct(";");
  declare(name, std::move(sym));
}


// `float a[I] = [e | i in S: cond];` gives the values in the order of the
// loop (by position over I); `[k : e | i in S]` gives each value with its
// key. Worked out once the data is read (opl/computed_data).
void ModelParser::parse_array_comprehension(const Token& name, const std::string& type, DeclDims& dims, int line) {
  pop_scope(dims.pushed);
  Comprehension c = parse_comprehension("]", true);
  pop_scope(c.iters.pushed);
  Token end = cur();
  expect_punct(";");
  if (uses_dvar(c.value) || uses_dvar(c.key))
    error_at(name, "the array '" + name.text + "' is computed from decision variables. Hint: declare it as a "
                       "dexpr instead.");
  Symbol sym;
  sym.kind = SymKind::kParam;
  sym.elem = type;
  sym.ndims = static_cast<int>(dims.dimensions.items().size());
  sym.decl = make_node("computed_array");
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, "value_type", str_v(type));
  put(sym.decl, "dimensions", dims.dimensions);
  put(sym.decl, "iterators", c.iters.iterators);
  if (!c.iters.filter.is_none()) put(sym.decl, "index_constraint", c.iters.filter);
  if (!c.key.is_none()) put(sym.decl, "key", c.key);
  put(sym.decl, "expression", c.value);
  put(sym.decl, "lineno", Value::integer(line));
  check_tree_depth(sym.decl, end);
  declare(name, std::move(sym));
}


// `T t = ...;` (the tuple from the data: `t = <1, 2.5>;` or a record
// `#<a: 1, b: 2.5>#`) or `T t = <1, 2.5>;`: a tuple array over one
// position of a range of its own; every use of t reads t[1].
void ModelParser::parse_single_tuple(const std::string& ttype, const Token& name, int line) {
  const std::string range_name = "one#" + std::to_string(++hidden_names_);
  Symbol range;
  range.kind = SymKind::kRange;
  range.elem = "int";
  range.decl = make_node("range_declaration_inline");
  Value one = make_node("number");
  put(one, "value", Value::integer(1));
  put(range.decl, "name", str_v(range_name));
  put(range.decl, "start", one);
  put(range.decl, "end", one);
  put(range.decl, "lineno", Value::integer(line));
  declarations_.items().push_back(range.decl);
  symbols_.emplace(range_name, std::move(range));

  Symbol sym;
  sym.kind = SymKind::kTupleArray;
  sym.elem = ttype;
  sym.ndims = 1;
  sym.single_tuple = true;
  if (accept_punct("=") && !accept_punct("...")) {
    if (!at_punct("<")) error_at(cur(), "expected a tuple <...> for '" + name.text + "' of type '" + ttype + "'");
    Value items = Value::list();
    items.items().push_back(parse_tuple_value(ttype));
    sym.decl = make_node("tuple_array");
    put(sym.decl, "value", items);
  } else {
    sym.decl = make_node("tuple_array_external");
    put(sym.decl, "single", Value::boolean(true));
  }
  put(sym.decl, "name", str_v(name.text));
  put(sym.decl, "tuple_type", str_v(ttype));
  put(sym.decl, "index_set", str_v(range_name));
  put(sym.decl, "lineno", Value::integer(line));
  expect_punct(";");
  declare(name, std::move(sym));
}

// ---------------------------------------------------------------------------
// Decision expressions: a use is replaced by a copy of the defining
// expression in parentheses, with the index values put in for the loop
// variables of an indexed definition.

Value as_expression_of_index(const Value& idx) {
  std::string t = type_of(idx);
  if (t == "number_literal_index") {
    Value n = make_node("number");
    put(n, "value", field(idx, "value"));
    return n;
  }
  if (t == "name_reference_index") {
    Value n = make_node("name");
    put(n, "value", field(idx, "name"));
    return n;
  }
  if (t == "field_access_index") {
    Value n = make_node("field_access");
    put(n, "base", field(idx, "base"));
    put(n, "field", field(idx, "field"));
    return n;
  }
  return idx;
}

using Substitution = std::unordered_map<std::string, Value>;  // loop variable -> expression

// Copies made by expanding decision expressions, per model. Expressions that
// use other decision expressions several times grow exponentially with the
// nesting; past this many nodes the expansion is refused.
constexpr long kMaxExpansionNodes = 1'000'000;
struct ExpansionTooLarge {};
thread_local long expansion_budget = kMaxExpansionNodes;

Value substitute(const Value& v, const Substitution& subst, bool in_index);

// Loop variables renamed so far (see substitute_node): their new names,
// `i#s1`, `i#s2`, ..., meet no name of the model nor one the parser makes.
thread_local long capture_renames = 0;

// Whether a replacement in `subst` mentions the variable `name`.
bool mentioned_by(const Substitution& subst, const std::string& name) {
  for (const auto& [var, repl] : subst)
    if (any_dict_node(repl, [&](const Value& n) {
          const std::string t = type_of(n);
          const Value* used = t == "name" ? n.get("value") : t == "name_reference_index" ? n.get("name") : nullptr;
          return used && used->is_str() && used->as_str() == name;
        }))
      return true;
  return false;
}

Value substitute_node(const Value& node, const Substitution& subst, bool in_index) {
  if (--expansion_budget < 0) throw ExpansionTooLarge{};
  std::string t = type_of(node);
  if (t == "name") {
    auto it = subst.find(field(node, "value").as_str());
    if (it != subst.end()) {
      Value repl = substitute(it->second, {}, false);
      std::string rt = type_of(repl);
      if (in_index || rt == "name" || rt == "number" || rt == "string_literal" || rt == "indexed_name" ||
          rt == "tuple_literal" || rt == "field_access" || rt == "parenthesized_expression")
        return repl;
      Value p = make_node("parenthesized_expression");
      put(p, "expression", repl);
      return p;
    }
  }
  if (t == "name_reference_index") {
    auto it = subst.find(field(node, "name").as_str());
    if (it != subst.end()) {
      Value repl = substitute(it->second, {}, false);
      if (std::optional<Value> n = scalar_index(repl)) return *n;
      return repl;
    }
  }
  // A node with loop variables of its own (a sum, min, max, a comprehension,
  // a forall) binds them in its ranges further on, its filter and its body.
  // One of the same name as a variable being replaced hides it there; one
  // that a replacement mentions would capture that name (`cum[i]` for
  // `float cum[j in R] = sum(i in R: i <= j) d[i]`), so it is renamed.
  Substitution inner;
  const Substitution* active = &subst;
  Value renamed_iters;
  if (const Value* iters = node.get("iterators"); iters && iters->is_list() && t != "dvar_indexed") {
    inner = subst;
    renamed_iters = Value::list();
    for (const Value& spec : iters->items()) {
      const Value* n = spec.is_dict() ? spec.get("iterator") : nullptr;
      if (!n || !n->is_str()) {
        renamed_iters.items().push_back(substitute(spec, inner, false));
        continue;
      }
      const std::string name = n->as_str();
      Value out_spec = Value::dict();
      for (const auto& [k, child] : spec.as_dict().items())
        out_spec.as_dict().set(k, k.is_str() && k.as_str() == "range" ? substitute(child, inner, false) : child);
      inner.erase(name);
      if (mentioned_by(inner, name)) {
        const std::string fresh = name + "#s" + std::to_string(++capture_renames);
        Value var = make_node("name");
        put(var, "value", str_v(fresh));
        // A loop variable over tuples keeps its type under the new name.
        any_dict_node(node, [&](const Value& n) {
          const Value* type = n.get("sem_type");
          if (type_of(n) != "name" || !type || field(n, "value").as_str() != name) return false;
          put(var, "sem_type", *type);
          return true;
        });
        inner[name] = var;
        out_spec.as_dict().set("iterator", str_v(fresh));
      }
      renamed_iters.items().push_back(out_spec);
    }
    active = &inner;
  }
  Value out = Value::dict();
  for (const auto& [k, child] : node.as_dict().items()) {
    bool child_in_index = in_index || (k.is_str() && k.as_str() == "dimensions");
    if (k.is_str() && k.as_str() == "iterators" && !renamed_iters.is_none())
      out.as_dict().set(k, renamed_iters);
    else
      out.as_dict().set(k, substitute(child, *active, child_in_index));
  }
  return out;
}

Value substitute(const Value& v, const Substitution& subst, bool in_index) {
  if (is_add_link(v)) {
    // A chain a + b - c ...: its links rebuilt with a loop, each one node of
    // the budget (none of them names a loop variable or holds iterators).
    expansion_budget -= static_cast<long>(add_chain(v).links.size());
    if (expansion_budget < 0) throw ExpansionTooLarge{};
    return map_add_chain(v, [&](const Value&, const Value& child) { return substitute(child, subst, in_index); });
  }
  if (v.is_dict()) return substitute_node(v, subst, in_index);
  if (v.is_list()) {
    Value out = Value::list();
    for (const Value& item : v.items()) out.items().push_back(substitute(item, subst, in_index));
    return out;
  }
  return v;
}

// The declaration of an array computed by a formula, made once into one the
// data resolver works out member by member (its value at each combination
// of the members of its dimensions, keyed by them), so that reads look it up.
void ModelParser::key_formula(const Symbol& sym) {
  Value decl = sym.decl;  // the declaration listed in the model, shared
  if (type_of(decl) == "computed_array") return;
  put(decl, "type", str_v("computed_array"));
  put(decl, "value_type", str_v(sym.elem));
  put(decl, "formula", Value::boolean(true));
}

// A number, its negation, or a name with a value in the model: an index
// known here, before the data is read.
bool ModelParser::fixed_here(const Value& node) {
  const std::string t = type_of(node);
  if (t == "number") return true;
  if (t == "uminus") return fixed_here(field(node, "value"));
  if (t == "parenthesized_expression") return fixed_here(field(node, "expression"));
  if (t == "name" && field(node, "value").is_str()) {
    Symbol* known = find_symbol(field(node, "value").as_str());
    return known != nullptr && known->has_inline;
  }
  return false;
}

// The body of an indexed expression is written for the members of its
// declared ranges only: an index the model fixes (a number or a constant)
// outside its dimension's range, or not whole, reads nothing, and is refused
// here rather than worked into the body as if it were a member. A range
// whose ends name earlier indices of the array (`[j in i..3]`) is read at the
// fixed values of those indices.
void ModelParser::check_constant_indices(const Symbol& sym, const Token& tok, const Value& dims) {
  const Value declared = field(sym.decl, "dimensions");
  if (!declared.is_list() || declared.items().size() != dims.items().size()) return;
  auto fixed = [&](const Value& node) { return fixed_here(node); };
  // The earlier indices fixed here, by the names the declaration gives them.
  Substitution earlier;
  auto names_index = [&](const Value& node) {
    return any_dict_node(node, [&](const Value& n) {
      return type_of(n) == "name" && field(n, "value").is_str() &&
             std::find(sym.iter_names.begin(), sym.iter_names.end(), field(n, "value").as_str()) !=
                 sym.iter_names.end();
    });
  };
  // A range end as a constant: as written, or with the earlier indices'
  // values in place of their names, when it names no other.
  auto fixed_end = [&](const Value& end) -> Value {
    if (fixed(end)) return end;
    if (earlier.empty() || !names_index(end)) return Value();
    Value read = substitute(end, earlier, false);
    return names_index(read) || !is_constant(read) ? Value() : read;
  };
  for (std::size_t i = 0; i < dims.items().size(); ++i) {
    const Value& dim = declared.items()[i];
    const std::string kind = type_of(dim);
    const Value index = as_expression_of_index(dims.items()[i]);
    if (fixed(index) && i < sym.iter_names.size()) earlier[sym.iter_names[i]] = index;
    if (kind != "range_index" && kind != "named_range_dimension") continue;
    const Value start = fixed_end(field(dim, "start"));
    const Value end = fixed_end(field(dim, "end"));
    if (!fixed(index) || start.is_none() || end.is_none()) continue;
    const Value v = fold_const(index, tok);
    const Value lo = fold_const(start, tok);
    const Value hi = fold_const(end, tok);
    if (!lo.is_int() || !hi.is_int() || !(v.is_int() || v.is_float() || v.is_bool())) continue;
    bool inside = false;
    if (v.is_float()) {
      const double d = v.as_float();
      inside = d == std::trunc(d) && d >= static_cast<double>(lo.as_int()) && d <= static_cast<double>(hi.as_int());
    } else {
      inside = v.as_int() >= lo.as_int() && v.as_int() <= hi.as_int();
    }
    if (inside) continue;
    std::string shown;
    for (std::size_t k = 0; k < dims.items().size(); ++k) {
      if (k) shown += ", ";
      const Value at = as_expression_of_index(dims.items()[k]);
      shown += fixed(at) ? py_str(fold_const(at, tok)) : "...";
    }
    throw SemanticError("No value is given for " + tok.text + "[" + shown +
                            "]: the index is outside the declared range of '" + tok.text + "'.",
                        Value::integer(tok.line));
  }
}

Value ModelParser::expand_dexpr(const Symbol& sym, const Token& tok) {
  Substitution subst;
  if (sym.ndims > 0) {
    if (!at_punct("[")) error_at(tok, "decision expression '" + tok.text + "' is indexed; write " + tok.text + "[...]");
    Value dims = parse_index_list();
    if (static_cast<int>(dims.items().size()) != sym.ndims)
      error_at(tok, "'" + tok.text + "' has " + std::to_string(sym.ndims) + " dimension(s), " +
                        std::to_string(dims.items().size()) + " index(es) given");
    check_constant_indices(sym, tok, dims);
    // An index known only with the data (a loop variable, an expression of
    // one, data) may fall outside the declared range, where the formula gives
    // no value: such a read looks the value up among the members instead,
    // so an index outside them is refused as for data.
    const bool known_here = std::all_of(dims.items().begin(), dims.items().end(), [&](const Value& index) {
      return fixed_here(as_expression_of_index(index));
    });
    if (sym.keyed_formula && (!known_here || sym.keyed_always)) {
      key_formula(sym);
      return indexed_name_node(name_v(tok.text), std::move(dims), "");
    }
    for (std::size_t i = 0; i < sym.iter_names.size(); ++i)
      subst[sym.iter_names[i]] = as_expression_of_index(dims.items()[i]);
  } else if (at_punct("[")) {
    error_at(tok, "decision expression '" + tok.text + "' is not indexed");
  }
  Value body;
  try {
    body = substitute(sym.expression, subst, false);
  } catch (const ExpansionTooLarge&) {
    error_at(tok, "decision expressions expand to more than " + std::to_string(kMaxExpansionNodes) +
                      " nodes; use fewer nested decision expressions");
  }
  Value n = make_node("parenthesized_expression");
  put(n, "expression", body);
  std::string st = sem_type_of(body);
  if (!st.empty()) put(n, "sem_type", str_v(st));
  return n;
}

}  // namespace

Value parse_model(std::string_view text, std::vector<ParseNote>* notes, const ParseProgress* progress,
                  PlainRowStore* plain_rows) {
  expansion_budget = kMaxExpansionNodes;
  capture_renames = 0;
  ModelParser parser(text, plain_rows);
  parser.set_progress(progress);
  Value ast = parser.parse();
  if (notes) *notes = std::move(parser.notes);
  return ast;
}

namespace {

// A term of a stored row as the parser's nodes (leaves not shared).
Value stored_term(const PlainRowStore& store, const PlainRowStore::Term& t, std::vector<Value>& names) {
  Value number;
  if (t.has_number) {
    number = make_node("number");
    put(number, "value", Value::integer(t.number));
    if (t.var < 0) return number;
  }
  Value& name = names[static_cast<std::size_t>(t.var)];
  if (name.is_none()) name = Value::str(store.vars[static_cast<std::size_t>(t.var)]);
  Value var;
  if (t.indexed) {
    Value index = make_node("number_literal_index");
    put(index, "value", Value::integer(t.index));
    var = make_node("indexed_name");
    put(var, "name", name);
    put(var, "dimensions", Value::list_of({index}));
  } else {
    var = make_node("name");
    put(var, "value", name);
  }
  if (!t.has_number) return var;
  Value product = make_node("binop");
  put(product, "op", interned("*"));
  put(product, "left", std::move(number));
  put(product, "right", std::move(var));
  return product;
}

Value stored_side(const PlainRowStore& store, std::size_t first, std::size_t count, std::vector<Value>& names) {
  Value left = stored_term(store, store.terms[first], names);
  for (std::size_t k = first + 1; k < first + count; ++k) {
    Value node = make_node("binop");
    put(node, "op", interned(store.terms[k].subtract ? "-" : "+"));
    put(node, "left", std::move(left));
    put(node, "right", stored_term(store, store.terms[k], names));
    left = std::move(node);
  }
  return left;
}

Value stored_row(const PlainRowStore& store, std::size_t k, std::vector<Value>& names) {
  const PlainRowStore::Row& row = store.rows[k];
  Value node = make_node("constraint");
  put(node, "op", interned(row.op == '<' ? "<=" : row.op == '>' ? ">=" : "=="));
  put(node, "left", stored_side(store, row.first_term, row.left_terms, names));
  put(node, "right", stored_side(store, row.first_term + row.left_terms, row.right_terms, names));
  if (row.label_size) put(node, "label", str_v(store.labels.substr(row.label_at, row.label_size)));
  put(node, "lineno", Value::integer(row.line));
  return node;
}

}  // namespace

Value plain_row_node(const PlainRowStore& store, std::size_t k) {
  std::vector<Value> names(store.vars.size());
  return stored_row(store, k, names);
}

Value with_plain_rows(const Value& ast, const PlainRowStore& store) {
  Value out = Value::dict();
  for (const auto& [key, value] : ast.as_dict().items()) out.as_dict().set(key, value);
  const Value* given = ast.get("constraints");
  const std::vector<Value> none;
  const std::vector<Value>& old = given && given->is_list() ? given->items() : none;
  std::vector<Value> items;
  items.reserve(old.size() + store.rows.size());
  std::vector<Value> names(store.vars.size());
  in_model_order(
      &store, old.size(), [&](std::size_t k) { items.push_back(old[k]); },
      [&](std::size_t first, std::size_t count) {
        for (std::size_t r = first; r < first + count; ++r) items.push_back(stored_row(store, r, names));
      });
  out.as_dict().set("constraints", Value::list(std::move(items)));
  return out;
}

}  // namespace zarvo::opl
