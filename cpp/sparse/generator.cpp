#include "sparse/generator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/rows/constraint_build.hpp"
#include "sparse/ingest/data_ingestion.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/rows/parallel_loops.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/script_text.hpp"
#include "sparse/checked_solve_text.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

const Value kNone;

// The script's first lines. Run as a program of its own (python script.py) it
// sets itself up as the command does: numpy's OpenBLAS keeps to one thread
// (the script does no dense linear algebra, and a thread per core that starts
// when numpy loads costs memory and cores), running out of memory ends it with
// one line in words, and Ctrl-C ends it at once with "Interrupted." and status
// 130. SciPy's HiGHS holds the signal until its solve ends, so the signal is
// taken by a thread that the signal's wake-up byte reaches while the solve
// runs. Run inside another program (its __name__ is not '__main__') it
// changes nothing of that program.
constexpr std::string_view kScriptHead = R"PY(if __name__ == '__main__':
    def _zv_own_process():
        import signal
        import sys
        import threading
        from os import _exit, environ, pipe, read, set_blocking, write
        environ.setdefault('OPENBLAS_NUM_THREADS', '1')

        def unhandled(kind, error, trace, previous=sys.excepthook):
            # A library that cannot be mapped into memory fails its import in the loader's words.
            if issubclass(kind, MemoryError) or (issubclass(kind, ImportError)
                                                 and 'failed to map segment' in str(error)):
                print('Error: the script ran out of memory: the problem needs more memory than this process may '
                      'use.', file=sys.stderr)
            else:
                previous(kind, error, trace)

        sys.excepthook = unhandled
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return  # Ctrl-C is ignored, or taken by the program that runs the script
        read_end, write_end = pipe()
        set_blocking(write_end, False)

        def watch():
            while signal.SIGINT not in read(read_end, 64):
                pass
            try:
                sys.stdout.flush()
            except Exception:  # a closed or broken stream has nothing left to write
                pass
            write(2, b'Interrupted.\n')
            _exit(130)

        try:
            threading.Thread(target=watch, name='zarvo-ctrl-c', daemon=True).start()
        except RuntimeError:
            return  # no thread to be had: Ctrl-C stays Python's own
        signal.set_wakeup_fd(write_end)
        signal.signal(signal.SIGINT, lambda signum, frame: None)

    _zv_own_process())PY";

CsrMatrix to_csr(const RowStore& rows) { return CsrMatrix{rows.data(), rows.indices(), rows.indptr()}; }

// Columns are spelled name, name_i_j (indices) or name[...] (tuples): an
// indexed variable x shares spellings with another variable whose name
// begins with "x_" (x_1 and x[1] are both x_1), and with a parameter or any
// other declared name that one of its columns may be spelled as (a
// parameter x_1 read as x[1]'s column). Such an x is spelled from "x#"
// (x#_1), which no model name can begin with; every other variable keeps its
// spelling.
std::unordered_set<std::string> respelled_variables(const Value& ast) {
  std::unordered_set<std::string> out;
  const Value* decls = ast.get("declarations");
  if (!decls || !decls->is_list()) return out;
  std::vector<std::string> names, others;
  std::vector<const Value*> indexed;
  for (const Value& decl : decls->items()) {
    const Value* type = decl.get("type");
    const Value* name = decl.get("name");
    if (!type || !name || !name->is_str()) continue;
    const bool var = *type == Value::str("dvar") || *type == Value::str("dvar_indexed");
    (var ? names : others).push_back(name->as_str());
    if (*type == Value::str("dvar_indexed")) indexed.push_back(&decl);
  }
  if (indexed.empty() || names.size() + others.size() < 2) return out;
  std::sort(names.begin(), names.end());
  std::sort(others.begin(), others.end());
  for (const Value* decl : indexed) {
    const std::string& n = decl->get("name")->as_str();
    const std::string prefix = n + "_";
    auto it = std::lower_bound(names.begin(), names.end(), prefix);
    if (it != names.end() && it->compare(0, prefix.size(), prefix) == 0) {
      out.insert(n);
      continue;
    }
    // Over ranges only, a column is spelled n_k1_..._kd with whole numbers.
    std::size_t dims = 0;
    bool ranges = true;
    if (const Value* ds = decl->get("dimensions"); ds && ds->is_list()) {
      dims = ds->items().size();
      for (const Value& d : ds->items()) {
        const Value* kind = d.get("type");
        ranges = ranges && kind && (*kind == Value::str("range_index") || *kind == Value::str("named_range_dimension"));
      }
    }
    auto spells_a_column = [&](std::string_view rest) {
      if (!ranges) return true;
      std::size_t parts = 0;
      for (std::size_t p = 0; p <= rest.size(); ++parts) {
        std::size_t q = rest.find('_', p);
        if (q == std::string_view::npos) q = rest.size();
        std::string_view part = rest.substr(p, q - p);
        if (!part.empty() && part[0] == '-') part.remove_prefix(1);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
        p = q + 1;
      }
      return parts == dims;
    };
    for (auto o = std::lower_bound(others.begin(), others.end(), prefix);
         o != others.end() && o->compare(0, prefix.size(), prefix) == 0; ++o)
      if (spells_a_column(std::string_view(*o).substr(prefix.size()))) {
        out.insert(n);
        break;
      }
  }
  return out;
}

// `node` with every reference to a variable of `renamed` (its declaration,
// x[i], a scalar name) spelled from "name#"; subtrees without one are kept,
// shared ones copied once.
Value with_respelled_variables(const Value& node, const std::unordered_set<std::string>& renamed,
                               std::unordered_map<const void*, Value>& done, int depth) {
  if (depth > 4000) throw RecursionError("model nested too deeply");
  if (!node.is_dict() && !node.is_list()) return node;
  if (auto hit = done.find(node.identity()); hit != done.end()) return hit->second;
  Value out = node;
  auto own = [&] {
    if (!out.same_object(node)) return;
    if (node.is_dict()) {
      out = Value::dict();
      for (const auto& [k, v] : node.as_dict().items()) out.as_dict().set(k, v);
    } else {
      out = Value::list(node.items());
    }
  };
  if (node.is_dict()) {
    const Value* type = node.get("type");
    std::optional<Key> key;
    if (type && type->is_str()) {
      const std::string& t = type->as_str();
      if (t == "indexed_name" || t == "dvar" || t == "dvar_indexed") key = Key("name");
      else if (t == "name") key = Key("value");
    }
    if (key) {
      const Value* name = node.get(*key);
      if (name && name->is_str() && renamed.count(name->as_str())) {
        own();
        out.as_dict().set(*key, Value::str(name->as_str() + "#"));
      }
    }
    for (const auto& [k, v] : node.as_dict().items()) {
      if (!v.is_dict() && !v.is_list()) continue;
      Value w = with_respelled_variables(v, renamed, done, depth + 1);
      if (w.same_object(v)) continue;
      own();
      out.as_dict().set(k, w);
    }
  } else {
    for (std::size_t k = 0; k < node.items().size(); ++k) {
      const Value& v = node.items()[k];
      if (!v.is_dict() && !v.is_list()) continue;
      Value w = with_respelled_variables(v, renamed, done, depth + 1);
      if (w.same_object(v)) continue;
      own();
      out.items()[k] = w;
    }
  }
  done.emplace(node.identity(), out);
  return out;
}

}  // namespace

const FilterPlan* SciPyCSCCodeGenerator::filter_plan(const Value& filter, const std::vector<Value>& names,
                                                     std::size_t iterators) {
  if (!compiled_roads || !filter.is_dict() || iterators > names.size()) return nullptr;
  std::vector<std::unique_ptr<FilterPlan>>& plans = filter_plans_[&filter.as_dict()];
  for (const auto& plan : plans)
    if (plan->names == names) return plan.get();
  auto plan = std::make_unique<FilterPlan>();
  plan->filter = filter;
  plan->names = names;
  plan->may_narrow = filter_may_narrow(filter, std::vector<Value>(names.end() - static_cast<std::ptrdiff_t>(iterators), names.end()));
  plan->test = CompiledFilter::compile(*this, filter, names);
  plans.push_back(std::move(plan));
  return plans.back().get();
}

SciPyCSCCodeGenerator::SciPyCSCCodeGenerator(Value ast_in, const Value& data_in, LogSink* log,
                                             opl::PlainRowsPtr rows)
    : log_(log ? log : &null_log_), eval_(std::make_unique<GeneratorEvalServices>(*this)) {
  if (!ast_in.is_dict())
    throw TypeError(std::string("Argument 'ast' has incorrect type (expected dict, got ") + ast_in.type_name() + ")");
  if (!data_in.is_none() && !data_in.is_dict())
    throw TypeError(std::string("Argument 'data_dict' has incorrect type (expected dict, got ") + data_in.type_name() +
                    ")");
  ast = std::move(ast_in);
  if (rows && !rows->empty()) plain_rows = std::move(rows);
  if (std::unordered_set<std::string> renamed = respelled_variables(ast); !renamed.empty()) {
    // The stored rows name columns as written: the tree is respelled with them as nodes.
    if (plain_rows) ast = opl::with_plain_rows(ast, *plain_rows);
    plain_rows.reset();
    std::unordered_map<const void*, Value> done;
    ast = with_respelled_variables(ast, renamed, done, 0);
  }
  data_dict = Value::dict();
  if (data_in.is_dict()) {
    DictData& copy = data_dict.as_dict();
    copy.reserve(data_in.as_dict().size());
    for (const auto& [k, v] : data_in.as_dict().items()) copy.set(k, v);
  }
  // Scalar inline parameters that the data lacks take the model's value.
  if (const Value* decls = ast.get("declarations")) {
    for (const Value& decl : py_iter(*decls)) {
      if (!(get(decl, "type") == Value::str("parameter_inline"))) continue;
      const Value& name = subscript(decl, "name");
      if (data_dict.as_dict().contains(name)) continue;
      data_dict.as_dict().set(name, subscript(decl, "value"));
    }
  }
}

std::string SciPyCSCCodeGenerator::sense_text() const {
  const Value* objective = ast.get("objective");
  if (!objective) return "minimize";
  if (!objective->is_dict())
    throw AttributeError(std::string("'") + objective->type_name() + "' object has no attribute 'get'");
  const Value* type = objective->get("type");
  if (!type || type->is_none()) return "minimize";
  return type->is_str() ? type->as_str() : py_repr(*type);
}

std::string SciPyCSCCodeGenerator::generate_code() {
  for (std::string_view text = kScriptHead; !text.empty();) {
    const std::size_t end = text.find('\n');
    add_code_line(std::string(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  for (const char* line : {"import numpy as np", "import time", "from scipy.optimize import linprog",
                           "from scipy.sparse import csr_matrix", "try:"})
    add_code_line(line);
  ++indent_level;
  add_code_line("results_container");
  --indent_level;
  add_code_line("except NameError:");
  ++indent_level;
  add_code_line("results_container = {}");
  --indent_level;
  // The sense is written as a Python literal: a sense text can never end the
  // string and run as code.
  add_code_line("sense = " + str_repr(sense_text()));
  add_code_line("");

  ProblemSnapshot problem = build_problem();
  if (problem.var_names.empty()) write_short_cut(problem);
  else write_solve_block(problem);
  return joined_code();
}

void SciPyCSCCodeGenerator::write_short_cut(const ProblemSnapshot& problem) {
  bool beq_ok = true;
  for (double v : problem.b_eq)
    if (!(std::fabs(v) <= 1e-9)) {
      beq_ok = false;
      break;
    }
  bool bub_ok = true;
  for (double v : problem.b_ub)
    if (!(v >= -1e-9)) {
      bub_ok = false;
      break;
    }
  bool feasible = beq_ok && bub_ok;
  // With no columns the objective is its constant part, which the objective
  // build has evaluated through the generator's evaluator.
  double obj_val = problem.objective_offset;

  add_code_line("");
  add_code_line("# No decision variables: short-circuit without linprog");
  add_code_line("results = {}");
  add_code_line(feasible ? "results['status'] = 'OPTIMAL'" : "results['status'] = 'INFEASIBLE'");
  add_code_line(feasible ? "results['objective_value'] = " + float_literal(obj_val)
                         : "results['objective_value'] = None");
  add_code_line("results['solution'] = {}");
  add_code_line("results_container['scipy_output'] = results");
}

namespace {

// Whether the problem holds a value that HiGHS reads as infinite (1e20 or more
// in size): an objective coefficient, a right side of a less-or-equal row or a
// bound. The checked solve refuses such a model where its answer may rest on
// that reading.
bool holds_solver_infinity(const ProblemSnapshot& problem) {
  constexpr double kInfinity = 1e20;
  auto huge = [](double v) { return std::isfinite(v) && std::fabs(v) >= kInfinity; };
  auto huge_side = [&](const Value& side) { return side.is_number() && huge(side.to_double()); };
  return std::any_of(problem.c.begin(), problem.c.end(), huge) ||
         std::any_of(problem.b_ub.begin(), problem.b_ub.end(), huge) ||
         std::any_of(problem.bounds.begin(), problem.bounds.end(),
                     [&](const ColumnBounds& b) { return huge_side(b.lower) || huge_side(b.upper); });
}

}  // namespace

void SciPyCSCCodeGenerator::write_solve_block(const ProblemSnapshot& problem) {
  const std::string& r = results_varname;
  bool integer = integrality && std::any_of(integrality->begin(), integrality->end(), [](int f) { return f != 0; });
  // An LP holding a value HiGHS reads as infinite goes through the checked
  // solve too, which refuses it where the answer may rest on that reading.
  const bool checked = integer || holds_solver_infinity(problem);
  struct Line {
    int level;
    std::string text;
  };
  // HiGHS runs with its own settings; the checked solve of a MIP sets the tighter
  // tolerances and the zero gap that its big-M rows need where it needs them.
  const std::string options = "{'disp': True}";
  // A MIP's answer is checked before it is reported (see the checked solve
  // the script carries), and rows whose big-M rests on BIG_M_DEFAULT (a bound
  // the model does not give) are not trusted: the script decides the model
  // without resting on them, as the package's own solve does.
  const bool assumed = !assumed_big_m.empty();
  const std::string tolerance = float_repr(rules::kCheckTolerance);
  const std::string solve_line =
      assumed ? "res = solve_deciding_assumed_rows(solve_rows, A_ub, b_ub, bounds, integrality, assumed_big_m, "
                "rows_like_a_ub, " + tolerance + ")"
      : checked ? "res = checked_linprog(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, solve_options, " +
                      tolerance + ")"
                : "res = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else "
                  "None, bounds=bounds, method='highs', options=" + options + ")";
  if (checked || assumed) write_checked_solve(options);
  // HiGHS refuses a matrix value of 1e15 or more (its large_matrix_value) as a
  // model error: an LP holding one is refused in words before its solve, in
  // the words of the checked solve's refuse_large_coefficients, which a MIP's
  // script carries and calls before each of its solves.
  const std::vector<Line> refusal = {
      {1, "largest = max([float(abs(rows).max()) for rows in (A_ub, A_eq) if rows is not None and rows.nnz] or "
          "[0.0])"},
      {1, "if largest >= 1e15:"},
      {2, "raise ValueError(f'A constraint coefficient of magnitude {largest:g} is too large to solve (the limit is "
          "1e15).')"},
  };
  std::vector<Line> lines = {
      {0, ""},
      {0, r + " = {}"},
      {0, "try:"},
      {1, "start_time = time.time()"},
      {1, "print(f'Zarvo/SciPy-HiGHS: variables={len(var_names)}, equalities={len(b_eq)}, "
          "inequalities={len(b_ub)}, integrality={sum(1 for v in integrality if v)}')"},
  };
  if (!checked && !assumed) lines.insert(lines.end(), refusal.begin(), refusal.end());
  lines.insert(lines.end(), {
      {1, solve_line},
      // linprog has no words for HiGHS's memory limit ("status code was not
      // recognized"): the message says that the solver ran out of memory.
      {1, "res.message = str(res.message).replace('The HiGHS status code was not recognized. (HiGHS Status 18:', "
          "'The solver ran out of memory. (HiGHS Status 18:')"},
      // linprog gives HiGHS's model error (a model the solver refuses) the
      // status of an infeasible model: it is an error.
      {1, "if res.status == 2 and '(HiGHS Status 2:' in str(res.message):"},
      {2, "res.status, res.message = 4, 'The solver refused the model. ' + str(res.message)"},
      {1, "end_time = time.time()"},
      {1, "print(f'Zarvo/SciPy-HiGHS: status={res.status}, success={res.success}, iterations={getattr(res, "
          "\"nit\", None)}, time={end_time - start_time:.3f}s')"},
      {1, "status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}"},
      {1, "status_str = status_map.get(res.status, 'ERROR')"},
      {1, "if res.success and res.status == 0:"},
      {2, "print('Optimal solution found:')"},
      {2, "solution = {}"},
      {2, "for i, name in enumerate(var_names):"},
      {3, "solution[name] = res.x[i]"},
      {3, "if abs(res.x[i]) > 1e-8:"},
      {4, "print(f'{name}: {res.x[i]}')"},
      {2, "# Patch: Fix objective sign for maximization"},
      {2, "objective_value = res.fun"},
      {2, "if sense == 'maximize':"},
      {3, "objective_value = -objective_value"},
      {2, "objective_value += objective_offset"},
      {2, "print(f'Objective value: {objective_value}')"},
      {2, r + "['solution'] = solution"},
      {2, r + "['objective_value'] = objective_value"},
      {2, r + "['status'] = status_str"},
      {2, "stats = {}"},
      {2, "stats['status'] = res.status"},
      {2, "stats['message'] = res.message"},
      {2, "stats['nit'] = res.nit"},
      {2, "stats['crossover_nit'] = getattr(res, 'crossover_nit', None)"},
      {2, "stats['time'] = end_time - start_time"},
      {2, r + "['stats'] = stats"},
      {1, "else:"},
      {2, "print('Optimization failed: ' + res.message)"},
      {2, r + "['status'] = status_str"},
      {2, r + "['message'] = res.message"},
      {2, r + "['objective_value'] = None"},
      // An allocation that fails inside the solver is raised as a MemoryError
      // whose text is the C++ exception's name alone ("std::bad_alloc").
      {0, "except MemoryError as e:"},
      {1, r + "['status'] = 'ERROR'"},
      {1, r + "['message'] = f'The solver ran out of memory ({str(e) or type(e).__name__}).'"},
      {1, r + "['objective_value'] = None"},
      {1, "print('Optimization failed: ' + " + r + "['message'])"},
      {0, "except Exception as e:"},
      {1, r + "['status'] = 'ERROR'"},
      {1, r + "['message'] = str(e)"},
      {1, r + "['objective_value'] = None"},
      {0, "results_container['scipy_output'] = " + r},
  });
  const int base = indent_level;
  for (const Line& line : lines) {
    indent_level = base + line.level;
    add_code_line(line.text);
  }
  indent_level = base;
}

void SciPyCSCCodeGenerator::write_checked_solve(const std::string& options) {
  add_code_line("");
  add_code_line("# The checked solve: a MIP's answer is checked against the rows before it is reported.");
  std::string_view text = kCheckedSolveModule;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    add_code_line(std::string(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  add_code_line("solve_options = " + options);
  if (assumed_big_m.empty()) return;
  add_code_line("");
  add_code_line("# Some big-M rows rest on a bound the model does not give (BIG_M_DEFAULT): the solve decides");
  add_code_line("# the model without resting on them, or reports an ERROR that asks for the bound.");
  // Each note: (M, names of the columns without the bound, row, model line,
  // the bound each of those columns lacks: 'lower' or 'upper').
  std::string notes = "assumed_big_m = [";
  for (std::size_t k = 0; k < assumed_big_m.size(); ++k) {
    const AssumedBigM& note = assumed_big_m[k];
    if (k) notes += ", ";
    notes += "(" + float_repr(note.m) + ", [";
    for (std::size_t j = 0; j < note.columns.size(); ++j) notes += (j ? ", " : "") + str_repr(note.columns[j]);
    notes += "], " + std::to_string(note.row) + ", " + std::to_string(note.line) + ", [";
    for (std::size_t j = 0; j < note.lacks_lower.size(); ++j)
      notes += std::string(j ? ", " : "") + (note.lacks_lower[j] ? "'lower'" : "'upper'");
    notes += "])";
  }
  add_code_line(notes + "]");
  add_code_line("");
  add_code_line("");
  add_code_line("def solve_rows(rows, rights, col_bounds, kinds):");
  add_code_line("    return checked_linprog(c, rows, rights, A_eq, b_eq, col_bounds, kinds, dict(solve_options, "
                "disp=False), " + float_repr(rules::kCheckTolerance) + ")");
  add_code_line("");
  add_code_line("");
  add_code_line("def rows_like_a_ub(data, indices, indptr):");
  add_code_line("    return csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, len(var_names)))");
}

ProblemSnapshot SciPyCSCCodeGenerator::build_problem() {
  run_build_phases();
  return snapshot_linear_problem();
}

void SciPyCSCCodeGenerator::run_build_phases() {
  // The phases append to the generator's columns and rows: a second build
  // would add every column again, so it is refused before anything changes.
  if (built_)
    throw std::runtime_error(
        "This generator has already built its problem (generate_code() or build_problem() was called on it "
        "before); a generator builds once: create a new generator for another build.");
  built_ = true;
  debug_ = log_->enabled(kDebug);
  progress_next_ = std::chrono::steady_clock::now() + progress_every_;
  generate_data_declarations(data_dict);
  add_code_line("");
  add_code_line("# Build LP vectors/matrices");
  build_variables();
  build_objective();
  build_constraints();
  apply_top_level_binary_assignments();
  reconcile_problem_metadata();
  refresh_problem_metadata_code_lines();
}

void SciPyCSCCodeGenerator::generate_data_declarations(const Value& data) {
  DataIngestion(*this, names_).run(data);
}

void SciPyCSCCodeGenerator::build_variables() { DecisionVariables(*this).build_variables(); }

void SciPyCSCCodeGenerator::build_objective() {
  linear_forms().build_objective();
  // Data large enough to overflow (1e308 * 10) or to cancel infinities
  // (inf - inf) leaves a coefficient no solver can take, or a constant
  // that is no number. An infinite constant stays: it is the objective's
  // value.
  const bool finite = !std::isnan(obj_const_offset) &&
                      std::all_of(c.begin(), c.end(), [](double v) { return std::isfinite(v); });
  if (!finite)
    throw SemanticError(
        "The objective computes a coefficient or constant that is not a finite number (inf or nan) from its data.");
}

void SciPyCSCCodeGenerator::build_constraints() { ConstraintBuild(*this).run(); }

std::string SciPyCSCCodeGenerator::multi_indexed_var_name(const Value& expr) const {
  if (!type_is(expr, "indexed_name")) return py_str(subscript(expr, "name"));
  std::string name = py_str(subscript(expr, "name"));
  subscript(expr, "type");
  std::vector<Value> values;
  Value dims = get(expr, "dimensions");
  if (!dims.is_none())
    for (const Value& d : py_iter(dims))
      values.push_back(type_is(d, "number_literal_index") ? subscript(d, "value") : Value());
  auto known = [&](const std::string& candidate) {
    return var_indices.contains(candidate) || data_dict.as_dict().contains(Value::str(candidate));
  };
  std::vector<std::string> forms;
  if (values.size() == 1) forms.push_back(name + "[" + py_str(values[0]) + "]");
  std::string joined = name;
  for (const Value& v : values) joined += "_" + py_str(v);
  forms.push_back(joined);
  for (const std::string& f : forms)
    if (known(f)) return f;
  return name;
}

// Unit equality rows for top-level constraints that fix one column to 0 or
// 1. A fixing counts as present when the equality block already holds the
// identical unit row (coefficient 1 at that column only, same right-hand side).
void SciPyCSCCodeGenerator::apply_top_level_binary_assignments() {
  const Value* constraints = ast.get("constraints");
  if (!constraints) return;
  std::unordered_map<std::int64_t, std::vector<double>> unit_rows;
  bool indexed = false;
  auto index_unit_rows = [&] {
    for (std::size_t r = 0; r < eq_rows.size() && r < b_eq.size(); ++r) {
      const std::int64_t* cols = eq_rows.row_cols(r);
      const double* vals = eq_rows.row_vals(r);
      std::int64_t col = -1;
      bool unit = true;
      for (std::size_t k = 0; k < eq_rows.row_size(r) && unit; ++k) {
        if (vals[k] == 0.0) continue;
        if (vals[k] != 1.0 || (col >= 0 && col != cols[k])) unit = false;
        col = cols[k];
      }
      if (unit && col >= 0) unit_rows[col].push_back(b_eq[r]);
    }
    indexed = true;
  };
  for (const Value& item : py_iter(*constraints)) {
    if (!item.is_dict()) throw TypeError(std::string("constraint item must be a mapping, got ") + item.type_name());
    if (!type_is(item, "constraint") || !(item.get_or("op", kNone) == Value::str("=="))) continue;
    Value left = item.get_or("left", kNone);
    Value right = item.get_or("right", kNone);
    if (!type_is(left, "name") && !type_is(left, "indexed_name")) continue;
    if (!type_is(right, "number")) continue;
    const Value* value = right.get("value");
    if (!value || !value->is_number() || !(*value == Value::integer(0) || *value == Value::integer(1))) continue;
    std::string column = type_is(left, "indexed_name") ? multi_indexed_var_name(left) : py_str(subscript(left, "value"));
    const std::int64_t* idx = var_indices.find(column);
    if (!idx) continue;
    double rhs = value->to_double();
    if (!indexed) index_unit_rows();
    std::vector<double>& present = unit_rows[*idx];
    if (std::any_of(present.begin(), present.end(), [&](double b) { return std::fabs(b - rhs) <= 1e-8; })) continue;
    eq_rows.push_back(SparseRow{{*idx}, {1.0}});
    b_eq.push_back(rhs);
    present.push_back(rhs);
  }
}

void SciPyCSCCodeGenerator::reconcile_problem_metadata() {
  const std::size_t n = var_names.size();
  while (bounds.size() < n) bounds.push_back(ColumnBounds{Value::integer(0), Value::integer(1)});
  if (!integrality) throw AttributeError("'SciPyCSCCodeGenerator' object has no attribute 'integrality'");
  while (integrality->size() < n) integrality->push_back(1);
  if (c.size() < n) c.resize(n, 0.0);
  else if (c.size() > n) c.resize(n);
}

std::string SciPyCSCCodeGenerator::meta_line_text(MetaLine kind) const {
  std::string out;
  switch (kind) {
    case MetaLine::VarNames:
      out = "var_names = ";
      name_list_literal_into(out, var_names);
      return out;
    case MetaLine::Bounds: return "bounds = " + bounds_text(bounds);
    case MetaLine::Integrality:
      out = "integrality = ";
      if (!integrality) throw AttributeError("'SciPyCSCCodeGenerator' object has no attribute 'integrality'");
      int_list_literal_into(out, integrality->data(), integrality->size());
      return out;
    case MetaLine::Objective:
      out = "c = ";
      float_list_literal_into(out, c.data(), c.size());
      return out;
  }
  return out;
}

// Rewrites the metadata lines that the phases recorded, in place, with the
// final values, and appends the kinds that no phase wrote. Only recorded
// lines are touched: a data line that happens to start like one is not.
void SciPyCSCCodeGenerator::refresh_problem_metadata_code_lines() { rewrite_metadata_lines(true); }

void SciPyCSCCodeGenerator::rewrite_metadata_lines(bool append_missing) {
  if (!script_text) return;
  std::string texts[4];
  for (int k = 0; k < 4; ++k) texts[k] = meta_line_text(static_cast<MetaLine>(k));
  bool found[4] = {false, false, false, false};
  for (const auto& [pos, kind] : meta_lines) {
    if (pos >= scipy_code_lines.size()) continue;
    scipy_code_lines[pos] = texts[static_cast<int>(kind)];
    found[static_cast<int>(kind)] = true;
  }
  if (!append_missing) return;
  for (int k = 0; k < 4; ++k)
    if (!found[k]) add_meta_line(static_cast<MetaLine>(k), texts[k]);
}

std::string SciPyCSCCodeGenerator::problem_sense() const {
  if (const Value* objective = ast.get("objective"))
    if (const Value* type = objective->get("type"))
      if (*type == Value::str("maximize")) return "maximize";
  return "minimize";
}

ProblemSnapshot SciPyCSCCodeGenerator::snapshot_linear_problem() const {
  ProblemSnapshot p;
  p.sense = problem_sense();
  p.var_names = var_names.spelled();
  p.bounds = bounds;
  if (!integrality) throw AttributeError("'SciPyCSCCodeGenerator' object has no attribute 'integrality'");
  p.integrality = *integrality;
  p.c = c;
  p.A_eq = to_csr(eq_rows);
  p.b_eq = b_eq;
  p.A_ub = to_csr(ub_rows);
  p.b_ub = b_ub;
  p.objective_offset = obj_const_offset;
  return p;
}

namespace {

// Looked at in parts on several threads for long arrays; each part in one
// pass without a branch per item, which the compiler turns into vector code.
bool any_nan(const std::vector<double>& v) {
  std::atomic<bool> found{false};
  const double* data = v.data();
  for_parts(v.size(), std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
    bool nan = false;
    for (std::size_t k = begin; k < end; ++k) nan |= data[k] != data[k];
    if (nan) found.store(true, std::memory_order_relaxed);
  });
  return found.load(std::memory_order_relaxed);
}

// One side of a column's bounds as a float, infinite when absent; false for
// a side that is neither a number nor absent, or NaN.
bool bound_side(const Value& v, double infinite, double& out) {
  if (v.is_none()) {
    out = infinite;
    return true;
  }
  if (!v.is_number()) return false;
  out = v.to_double();
  return !std::isnan(out);
}

}  // namespace

bool SciPyCSCCodeGenerator::record_in_problem_form(double* columns) const {
  if (!integrality) return false;
  const std::size_t n = var_names.size();
  if (bounds.size() != n || integrality->size() != n || c.size() != n) return false;
  if (any_nan(c) || any_nan(b_eq) || any_nan(b_ub) || std::isnan(obj_const_offset) || any_nan(eq_rows.data()) ||
      any_nan(ub_rows.data()))
    return false;
  for (int f : *integrality)
    if (f != 0 && f != 1) return false;
  // The bounds array is new memory: several threads fill its parts.
  std::atomic<bool> numbers{true};
  for_parts(n, std::size_t{1} << 17, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      if (!bound_side(bounds[k].lower, -INFINITY, columns[k]) ||
          !bound_side(bounds[k].upper, INFINITY, columns[n + k])) {
        numbers.store(false, std::memory_order_relaxed);
        return;
      }
  });
  return numbers.load(std::memory_order_relaxed);
}

}  // namespace zarvo::sparse
