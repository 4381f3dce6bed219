#include "core/script_names.hpp"

#include <array>

namespace zarvo {

namespace {

constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",   "True",    "and",      "as",       "assert", "async",
    "await", "break",  "class",   "continue", "def",      "del",    "elif",
    "else",  "except", "finally", "for",      "from",     "global", "if",
    "import", "in",    "is",      "lambda",   "nonlocal", "not",    "or",
    "pass",  "raise",  "return",  "try",      "while",    "with",   "yield"};

// Every name the emitted scripts bind, read or call. The sparse script: its
// imports, header, metadata and matrix lines, the solve block with its loop
// variables, and the builtins it calls; the Gurobi script shares this guard,
// so its own names stand here too.
const std::unordered_set<std::string_view>& reserved_names() {
  static const std::unordered_set<std::string_view> names = {
      // imports and host contract
      "np", "numpy", "time", "scipy", "linprog", "csr_matrix", "results_container",
      "gp", "gurobipy", "GRB", "itertools", "math", "model", "_safe_get",
      "_zarvo_progress_callback",
      // problem description
      "sense", "var_names", "bounds", "integrality", "c", "objective_offset",
      "A_eq", "A_ub", "b_eq", "b_ub", "A_eq_rows", "A_eq_cols", "A_eq_data",
      "A_ub_rows", "A_ub_cols", "A_ub_data",
      // solve block
      "results", "res", "start_time", "end_time", "status_map", "status_str",
      "solution", "name", "i", "v", "objective_value", "stats", "e",
      // builtins the scripts call or name
      "print", "len", "sum", "enumerate", "getattr", "abs", "str", "float", "int",
      "bool", "list", "dict", "tuple", "range", "min", "max", "zip", "round",
      "isinstance", "Exception", "NameError", "KeyError", "ValueError", "TypeError"};
  return names;
}

// Every name the Gurobi script binds, reads or calls at its top level: its
// imports and the host's names, the model object, the results tail and its
// loop variable, and Python's builtins. Loop variables of the
// model's own sums and foralls (i, j, ...) stay as they are.
const std::unordered_set<std::string_view>& gurobi_names() {
  static const std::unordered_set<std::string_view> names = {
      "gp", "gurobipy", "GRB", "itertools", "math", "model", "_safe_get", "results_container",
      "_zarvo_progress_callback", "results", "solution", "stats", "v",
      // the constants of the logical-row helpers (their functions start with the guard prefix)
      "EPS", "EQ_TOL", "BIG_M_DEFAULT",
      // every builtin (Python 3.11 and 3.12): the script's lines and helpers call
      // builtins freely (all, any, next, sorted, ...), and a model name bound at
      // the top level would replace the builtin for all of them
      "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
      "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
      "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
      "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
      "ExceptionGroup", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
      "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
      "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
      "ModuleNotFoundError", "NameError", "NotADirectoryError", "NotImplemented", "NotImplementedError",
      "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
      "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning",
      "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit",
      "TabError", "TimeoutError", "TypeError", "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError",
      "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning", "ValueError", "Warning",
      "ZeroDivisionError", "abs", "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint",
      "bytearray", "bytes", "callable", "chr", "classmethod", "compile", "complex", "copyright", "credits",
      "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "exit", "filter", "float", "format",
      "frozenset", "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance",
      "issubclass", "iter", "len", "license", "list", "locals", "map", "max", "memoryview", "min", "next",
      "object", "oct", "open", "ord", "pow", "print", "property", "quit", "range", "repr", "reversed", "round",
      "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars",
      "zip"};
  return names;
}

// The stems of the names the Gurobi script makes for its own helpers: the
// binaries of comparisons used as values and of truth trees (`_cmp_expr_1`,
// `_and_bool_2`, `_bool_value_3`), the flags of implications
// (`implication_flag_c0`), the lists of sums of comparisons and their
// binaries (`_cmp_sum_list_1`, `cmp_aux_1_i`), the flags of disequalities
// (`neq_flag_c0`) and the binaries of implications (`and_b3_c0`). A model name of one of these
// forms would be rebound by the script, so it is guarded like a reserved one.
bool is_generated_gurobi_name(std::string_view name) {
  for (std::string_view stem :
       {"implication_flag_", "_cmp_expr_", "cmp_aux_", "_cmp_sum_list_", "_bool_value_", "neq_flag_"})
    if (name.substr(0, stem.size()) == stem) return true;
  // `<kind>_b<n>_<prefix>`: the binaries of an implication's truth trees
  for (std::string_view stem : {"cmp_b", "lit_b", "not_b", "and_b", "or_b"})
    if (name.substr(0, stem.size()) == stem && name.size() > stem.size() && name[stem.size()] >= '0' &&
        name[stem.size()] <= '9')
      return true;
  // `_<kind>_bool_<n>` for every kind of truth-tree node
  return name.size() > 1 && name[0] == '_' && name.find("_bool_", 1) != std::string_view::npos;
}

bool is_ascii_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char ch) { return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  if (!head(s[0])) return false;
  for (char ch : s)
    if (!head(ch) && !(ch >= '0' && ch <= '9')) return false;
  return true;
}

}  // namespace

bool is_reserved_script_name(std::string_view name, ScriptDialect dialect) {
  if ((dialect == ScriptDialect::Gurobi ? gurobi_names() : reserved_names()).count(name)) return true;
  if (dialect == ScriptDialect::Gurobi && is_generated_gurobi_name(name)) return true;
  for (std::string_view kw : kKeywords)
    if (kw == name) return true;
  return false;
}

bool is_safe_script_name(std::string_view name, ScriptDialect dialect) {
  if (!is_ascii_identifier(name)) return false;
  if (name.size() >= 2 && name.substr(0, 2) == "__") return false;
  if (name.substr(0, ScriptNameGuard::kPrefix.size()) == ScriptNameGuard::kPrefix) return false;
  return !is_reserved_script_name(name, dialect);
}

const std::string& ScriptNameGuard::script_name(const std::string& model_name) {
  auto found = assigned_.find(model_name);
  if (found != assigned_.end()) return found->second;
  std::string chosen = is_safe_script_name(model_name, dialect_) ? model_name : make_guarded(model_name);
  return assigned_.emplace(model_name, std::move(chosen)).first->second;
}

std::string ScriptNameGuard::index_name(const std::string& model_name) {
  std::string base = script_name(model_name) + "_index";
  if (is_safe_script_name(base, dialect_) || base.substr(0, kPrefix.size()) == kPrefix) return base;
  return std::string(kPrefix) + base;
}

std::string ScriptNameGuard::make_guarded(const std::string& model_name) {
  std::string stem(kPrefix);
  for (char ch : model_name) {
    bool ok = ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    stem += ok ? ch : '_';
  }
  // Rewritten characters can make two names meet ("a b" and "a-b"); a counter
  // keeps them apart, in the order in which the names are met.
  std::string candidate = stem;
  for (int n = 1; guarded_taken_.count(candidate); ++n) candidate = stem + "_" + std::to_string(n);
  guarded_taken_.insert(candidate);
  return candidate;
}

}  // namespace zarvo
