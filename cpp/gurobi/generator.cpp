#include "gurobi/generator.hpp"

#include <algorithm>

#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/node_search.hpp"
#include "core/pyformat.hpp"
#include "gurobi/logic_helpers.hpp"

namespace zarvo::gurobi {

const Value& at(const Value& node, Key key) {
  if (!node.is_dict()) throw TypeError(std::string("'") + node.type_name() + "' object is not subscriptable");
  const Value* found = node.get(key);
  if (!found) throw KeyError(Value::str(std::string(key.text())));
  return *found;
}

std::string name_text(const Value& name) { return py_str(name); }

GurobiCodeGenerator::GurobiCodeGenerator(Value ast_in, const Value& data_in, LogSink* log)
    : ast(std::move(ast_in)), data_dict(Value::dict()), log_(log ? log : &null_log_) {
  if (!ast.is_dict())
    throw TypeError(std::string("Argument 'ast' has incorrect type (expected dict, got ") + ast.type_name() + ")");
  if (!data_in.is_none()) {
    if (!data_in.is_dict())
      throw TypeError(std::string("Argument 'data_dict' has incorrect type (expected dict, got ") + data_in.type_name() +
                      ")");
    DictData& own = data_dict.as_dict();
    own.reserve(data_in.as_dict().size());
    for (const auto& [key, value] : data_in.as_dict().items()) own.set(key, value);
  }
  given_ast = ast;
  given_data = data_in;
  // Single inline parameters enter the private data unless the data names
  // them already; inline indexed values and sets declared in the model do not.
  if (const Value* decls = ast.get("declarations")) {
    for (const Value& decl : decls->items()) {
      if (!decl.is_dict()) throw TypeError(std::string("'") + decl.type_name() + "' object is not subscriptable");
      const Value* type = decl.get("type");
      if (!type || !(*type == Value::str("parameter_inline"))) continue;
      const Value& name = at(decl, "name");
      DictData& own = data_dict.as_dict();
      if (!own.contains(name)) own.set(name, decl.get_or("value", Value()));
    }
  }
  debug_ = log_->enabled(kDebug);
  info_ = log_->enabled(kInfo);
}

void GurobiCodeGenerator::add_code_line_impl(std::string_view line) {
  std::string text(static_cast<std::size_t>(indent_level > 0 ? indent_level : 0) * 4, ' ');
  text += line;
  gurobi_code_lines.push_back(std::move(text));
}

Value GurobiCodeGenerator::find_declaration_by_name(const Value& name,
                                                    const std::vector<std::string_view>* types) const {
  const Value* decls = ast.get("declarations");
  if (!decls) return Value();
  for (const Value& decl : decls->items()) {
    if (!(decl.get_or("name", Value()) == name)) continue;
    if (!types) return decl;
    const Value type = decl.get_or("type", Value());
    for (std::string_view t : *types)
      if (type.is_str() && type.as_str() == t) return decl;
  }
  return Value();
}

Value GurobiCodeGenerator::find_declaration_by_name(std::string_view name,
                                                    std::initializer_list<std::string_view> types) const {
  std::vector<std::string_view> kinds(types);
  return find_declaration_by_name(Value::str(std::string(name)), &kinds);
}

void GurobiCodeGenerator::generate_objective(const Value& objective) {
  if (!objective.is_dict()) throw TypeError(std::string("'") + objective.type_name() + "' object is not subscriptable");
  const Value& type = at(objective, "type");
  const char* sense = type == Value::str("maximize") ? "GRB.MAXIMIZE" : "GRB.MINIMIZE";
  const Value& expression = at(objective, "expression");
  struct Objective {
    bool& writing;
    ~Objective() { writing = false; }
  } objective_scope{writing_objective};
  writing_objective = true;
  // Whole constants that gurobipy would add up in doubles past 2^53 are
  // added up exactly (here, or by the script in Python ints) and reach it as
  // one number.
  Expressions::ExactTerms terms;
  std::string text;
  if (exprs_.exact_terms(expression, Value::dict(), false, terms) && terms.past_doubles() && !terms.columns.empty()) {
    text = exprs_.terms_text(terms.columns, Value::dict());
    const std::string constant = exprs_.values_text(terms, Value::dict(), false);
    if (constant.find(' ') != std::string::npos)
      text += " + (" + constant + ")";
    else if (constant != "0")
      text += constant[0] == '-' ? " - " + constant.substr(1) : " + " + constant;
  } else {
    text = exprs_.traverse(expression, Value::dict());
  }
  add_code_line("model.setObjective(" + text + ", " + sense + ")");
  add_code_line("");
}

void GurobiCodeGenerator::insert_at_head(const std::vector<std::string>& lines) {
  gurobi_code_lines.insert(gurobi_code_lines.begin() + static_cast<std::ptrdiff_t>(helpers_at_), lines.begin(),
                           lines.end());
  for (auto& mark : marks_)
    if (mark.first >= helpers_at_) mark.first += lines.size();
}

void GurobiCodeGenerator::use_range_end_helper() {
  if (range_end_helper_used_) return;
  range_end_helper_used_ = true;
  insert_at_head(range_end_python_lines());
}

void GurobiCodeGenerator::use_chain_helper() {
  if (chain_helper_used_) return;
  chain_helper_used_ = true;
  // The first step makes a new value (a + b), so that the steps in place
  // after it (+=, -=: linear in the number of terms for gurobipy's
  // expressions) never change an operand the script holds elsewhere.
  insert_at_head({
      "def _zv_chain(first, signs, *terms):",
      "    # first + t1 - t2 ...: the terms added in the order written, signs[k] before terms[k]",
      "    if not terms:",
      "        return first",
      "    acc = first - terms[0] if signs[0] == '-' else first + terms[0]",
      "    for sign, term in zip(signs[1:], terms[1:]):",
      "        if sign == '-':",
      "            acc -= term",
      "        else:",
      "            acc += term",
      "    return acc",
      "",
  });
}

void GurobiCodeGenerator::use_position_helper() {
  if (position_helper_used_) return;
  position_helper_used_ = true;
  insert_at_head({
      "def _zv_at(position, name):",
      "    # a position into list data: below 0 the index lies before the array's range, and one",
      "    # of 2**63 or more past its start is past its end (and past any list's length)",
      "    if position < 0 or position >= 9223372036854775807:",
      "        raise IndexError(f\"An index of '{name}' is outside its data or its declared range.\")",
      "    return position",
      "",
  });
}

void GurobiCodeGenerator::use_tuple_helper() {
  if (tuple_helper_used_) return;
  tuple_helper_used_ = true;
  // Lists at any depth become tuples, as the members of a set of tuples are
  // held: a record given with list fields equals the member it names.
  insert_at_head({
      "def _zv_tuple_of(record, fields):",
      "    # a tuple array's record (field name -> value) as the tuple of its fields, in declared order",
      "    def key(v):",
      "        return tuple(key(e) for e in v) if isinstance(v, (list, tuple)) else v",
      "    return tuple(key(record[f]) for f in fields)",
      "",
  });
}

void GurobiCodeGenerator::mark_model_line(const Value& line) {
  marks_.emplace_back(gurobi_code_lines.size(), line.truthy() ? line : Value());
}

namespace {

// A line at `level` steps above the level the skeleton started at.
struct Writer {
  GurobiCodeGenerator& g;
  int base;
  void operator()(int level, std::string_view line) {
    g.indent_level = base + level;
    g.add_code_line(line);
    g.indent_level = base;
  }
};

// The results are keyed by the model's own names of the decision variables
// (`x[café,2]`, as gurobipy spells names for keys it can store): gurobipy's
// names cannot carry every text (non-ASCII ones come back undecodable, a NUL
// cuts a name short), so the script spells them from the keys of the arrays.
void write_model_names(Writer& line, const Value& gurobi_var_map) {
  std::string held;
  for (const auto& [model_name, var] : gurobi_var_map.as_dict().items())
  {
    held += '(';
    held += str_repr(name_text(model_name));
    held += ", ";
    held += name_text(var);
    held += "), ";
  }
  line(0, "def _zv_model_names():");
  line(1, "# column -> the model's own name of its decision variable");
  line(1, "names = {}");
  line(1, "for name, held in (" + held + "):");
  line(2, "if isinstance(held, gp.tupledict):");
  line(3, "for key, var in held.items():");
  line(4, "names[var.index] = name + '[' + (','.join(map(str, key)) if isinstance(key, tuple) else str(key)) + ']'");
  line(2, "else:");
  line(3, "names[held.index] = name");
  line(1, "return names");
  line(0, "");
}

// How often a walk over the characters of the script asks whether to stop
// (every this many plus one: a mask).
constexpr std::size_t kCharsPerPoll = (std::size_t{1} << 20) - 1;

// Python's parser reads at most 200 brackets open at once. An expression of
// the model nested deeper than that (in parentheses, or through the helpers
// it is written with) is refused here, at the model line it comes from, not
// handed out as a script that Python cannot read.
void check_bracket_depth(const std::vector<std::string>& lines,
                         const std::vector<std::pair<std::int64_t, Value>>& marks) {
  constexpr int kPythonMaxBrackets = 200;
  std::int64_t script_line = 1;
  for (const std::string& entry : lines) {
    int depth = 0;
    char quote = 0;
    poll_interrupt();
    for (std::size_t k = 0; k < entry.size(); ++k) {
      // A line of a large set's members runs to many megabytes.
      if ((k & kCharsPerPoll) == kCharsPerPoll) check_interrupt();
      const char ch = entry[k];
      if (quote) {
        if (ch == '\\') ++k;
        else if (ch == quote) quote = 0;
        continue;
      }
      if (ch == '\'' || ch == '"') quote = ch;
      else if (ch == '#') {
        while (k < entry.size() && entry[k] != '\n') ++k;
      } else if (ch == '\n') ++script_line;
      else if (ch == '(' || ch == '[' || ch == '{') {
        if (++depth > kPythonMaxBrackets) {
          Value model_line;
          for (const auto& [at_line, line] : marks)
            if (at_line <= script_line) model_line = line;
          throw SemanticError("An expression is nested too deeply for the Gurobi script: Python reads at most " +
                                  std::to_string(kPythonMaxBrackets) +
                                  " levels of brackets; write it with fewer nested parentheses.",
                              model_line);
        }
      } else if (ch == ')' || ch == ']' || ch == '}') {
        --depth;
      }
    }
    ++script_line;
  }
}

}  // namespace

std::string GurobiCodeGenerator::generate_code() {
  Writer line{*this, indent_level};
  line(0, "import gurobipy as gp");
  line(0, "from gurobipy import GRB");
  line(0, "import itertools  # needed for multi-index forall");
  line(0, "import math  # for math.sqrt and friends");
  line(0, "");
  line(0, "def _safe_get(container, key, default=0):");
  line(1, "try:");
  line(2, "return container[key]");
  line(1, "except Exception:");
  line(2, "return default");
  line(0, "");
  helpers_at_ = gurobi_code_lines.size();
  range_end_helper_used_ = false;
  chain_helper_used_ = false;
  position_helper_used_ = false;
  tuple_helper_used_ = false;
  integer_columns_noted_ = 0;

  try {
    data_.generate_data_declarations(data_dict);
  } catch (const SemanticError& e) {
    rethrow_data_error_without_line(e);
  }

  line(0, "model = gp.Model('OPLModel')");
  line(0, "model.Params.OutputFlag = 1");
  line(0, "model.Params.LogToConsole = 1");
  line(0, "");

  const std::size_t noted_before_declarations = integer_columns_noted_;
  decls_.generate_declarations(at(ast, "declarations"));
  const std::size_t noted_before_logic = integer_columns_noted_;
  {
    const Value& objective = at(ast, "objective");
    const Value line = objective.is_dict() ? objective.get_or("lineno", Value()) : Value();
    mark_model_line(line);
    try {
      generate_objective(objective);
    } catch (...) {
      // An error inside the objective names the objective's line.
      rethrow_at_line(line);
    }
  }
  const Value* constraints = ast.get("constraints");
  bounds_.collect_variable_bounds(constraints ? *constraints : Value::list());
  constraints_.generate_constraints(at(ast, "constraints"));
  mark_model_line(Value());  // the solve block comes from no model line

  // The solver settings the answer rests on, now that the script's columns
  // are known: whether the declarations, and the logical rows of the
  // objective and the constraints, added integer or binary columns.
  {
    const bool logical_rows = integer_columns_noted_ > noted_before_logic;
    const bool integer_columns = integer_columns_noted_ > noted_before_declarations;
    // A strict comparison over decision variables is written shifted by EPS,
    // which Gurobi's default integrality tolerance (1e-5) swallows on integer
    // columns: 2x + 3y > 12 was met at 12.00001 with y a tolerance off 4.
    auto strict_over_variables = [&](const Value& n) {
      const Value type = n.get_or("type", Value());
      if (!(type == Value::str("binop") || type == Value::str("constraint"))) return false;
      const Value op = n.get_or("op", Value());
      return (op == Value::str("<") || op == Value::str(">")) && reify_.depends_on_decision_var(n);
    };
    const bool strict_rows = integer_columns && !logical_rows &&
                             (any_dict_node(ast.get_or("constraints", Value()), strict_over_variables) ||
                              any_dict_node(ast.get_or("objective", Value()), strict_over_variables));
    for (const std::string& t : tolerance_lines(integer_columns, logical_rows || strict_rows)) line(0, t);
  }

  // Gurobi applies added rows lazily: without the update the banner would
  // report the constraint count of the last update (0 on a fresh model).
  static constexpr std::pair<int, std::string_view> kTail[] = {
      {0, "model.update()"},
      {0, "print(f'Zarvo/Gurobi: variables={model.NumVars}, constraints={model.NumConstrs}, sense={model.ModelSense}')"},
      {0, "try:"},
      {1, "_zarvo_progress_callback"},
      {0, "except NameError:"},
      {1, "_zarvo_progress_callback = None"},
      // Gurobi reads a coefficient of 1e100 or more as infinite: a row of one
      // is another row (it reported OPTIMAL off the model), an objective of one
      // reports an infinite value. Rows go wrong well before that: from 1e15 on
      // it called 1e15 * x + 0.001 * y <= 1e15 over 0..1 INFEASIBLE, which
      // x = y = 0 meets. HiGHS refuses matrix values from 1e15 on; the script
      // refuses the same rows, and such objectives, with one line in words: the
      // solve fails there, before anything is solved.
      {0, "if model.MaxCoeff >= 1e15:"},
      {1, "raise ValueError(f'A constraint coefficient of magnitude {model.MaxCoeff:g} is too large to solve (the limit is 1e15).')"},
      {0, "if model.MaxObjCoeff >= 1e100:"},
      {1, "raise ValueError(f'An objective coefficient of magnitude {model.MaxObjCoeff:g} is too large to solve (the limit is 1e100).')"},
      {0, "if _zarvo_progress_callback is not None:"},
      {1, "model.optimize(_zarvo_progress_callback)"},
      {0, "else:"},
      {1, "model.optimize()"},
      {0, "if model.status == GRB.INF_OR_UNBD:"},
      {1, "model.setParam(GRB.Param.DualReductions, 0)"},
      {1, "if _zarvo_progress_callback is not None:"},
      {2, "model.optimize(_zarvo_progress_callback)"},
      {1, "else:"},
      {2, "model.optimize()"},
      // Gurobi reads the right side of a row of 1e20 or more in size as no
      // limit (it called x + y >= -1e20 UNBOUNDED): an answer that may rest on
      // that, a claim of unbounded or a point that misses such a row, fails
      // the solve in words. Dropping a row relaxes the model: other answers
      // stand.
      {0, ""},
      {0, "if model.NumConstrs and model.MaxRHS >= 1e20:"},
      {1, "_zv_wide = [(c, 1 if c.Sense == '<' else -1) for c in model.getConstrs() if (c.Sense == '<' and 1e20 <= c.RHS < 1e100) or (c.Sense == '>' and -1e100 < c.RHS <= -1e20)]"},
      {1, "if model.status in (GRB.UNBOUNDED, GRB.INF_OR_UNBD):"},
      {2, "_zv_missed = [abs(c.RHS) for c, _ in _zv_wide]"},
      {1, "elif model.SolCount > 0:"},
      {2, "_zv_missed = [abs(c.RHS) for c, s in _zv_wide if s * (model.getRow(c).getValue() - c.RHS * (1 + 1e-7)) > 0]"},
      {1, "else:"},
      {2, "_zv_missed = []"},
      {1, "if _zv_missed:"},
      {2, "raise ValueError(f'A right side of magnitude {max(_zv_missed):g} is too large to solve (the limit is 1e20).')"},
      {0, ""},
      {0, "results = {}"},
      {0, "if model.status == GRB.OPTIMAL:"},
      {1, "print('Optimal solution found:')"},
      {1, "solution = {}"},
      {1, "_zv_names = _zv_model_names()"},
      // Auxiliary variables are listed under their own names, made unique
      // against the model's names: a model name keeps its spelling.
      {1, "_zv_taken = set(_zv_names.values())"},
      {1, "for v in model.getVars():"},
      {2, "if v.index in _zv_names:"},
      {3, "_zv_name = _zv_names[v.index]"},
      {2, "else:"},
      {3, "_zv_name = _zv_base = v.VarName"},
      {3, "_zv_k = 0"},
      {3, "while _zv_name in _zv_taken:"},
      {4, "_zv_k += 1"},
      {4, "_zv_name = f'{_zv_base}_{_zv_k}'"},
      {3, "_zv_taken.add(_zv_name)"},
      {2, "print(f'{_zv_name}: {v.X}')"},
      {2, "solution[_zv_name] = v.X"},
      {1, "print(f'Objective value: {model.ObjVal}')"},
      {1, "results['solution'] = solution"},
      {1, "results['objective_value'] = model.ObjVal"},
      {1, "results['status'] = 'OPTIMAL'"},
      {1, "stats = {}"},
      {1, "try:"},
      {2, "stats['MIPGap'] = model.MIPGap"},
      {1, "except AttributeError:"},
      {2, "stats['MIPGap'] = None"},
      {1, "stats['Runtime'] = model.Runtime"},
      {1, "stats['NodeCount'] = model.NodeCount"},
      {1, "stats['IterCount'] = model.IterCount"},
      {1, "results['stats'] = stats"},
      {0, "elif model.status == GRB.INF_OR_UNBD:"},
      {1, "print('Model is infeasible or unbounded')"},
      {1, "results['status'] = 'INF_OR_UNBD'"},
      {0, "elif model.status == GRB.INFEASIBLE:"},
      {1, "print('Model is infeasible')"},
      {1, "results['status'] = 'INFEASIBLE'"},
      // Gurobi's UNBOUNDED proves a ray along which the objective improves
      // without limit, not that the model has a point: a model whose rows admit
      // no point was reported unbounded. Without a known point the model is
      // solved once more with a zero objective, which no ray improves: a point
      // makes it unbounded, none makes it infeasible, and a solve that ends
      // otherwise (a limit, an interrupt) leaves it infeasible or unbounded.
      {0, "elif model.status == GRB.UNBOUNDED:"},
      {1, "if model.SolCount == 0:"},
      {2, "model.setObjective(gp.LinExpr())"},
      {2, "if _zarvo_progress_callback is not None:"},
      {3, "model.optimize(_zarvo_progress_callback)"},
      {2, "else:"},
      {3, "model.optimize()"},
      {1, "if model.SolCount > 0:"},
      {2, "print('Model is unbounded')"},
      {2, "results['status'] = 'UNBOUNDED'"},
      {1, "elif model.status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD):"},
      {2, "print('Model is infeasible')"},
      {2, "results['status'] = 'INFEASIBLE'"},
      {1, "else:"},
      {2, "print('Model is infeasible or unbounded')"},
      {2, "results['status'] = 'INF_OR_UNBD'"},
      {0, "else:"},
      {1, "print(f'Optimization ended with status {model.status}')"},
      {1, "results['status'] = f'OPTIMIZATION_STATUS_{model.status}'"},
      // Run on its own, the script has no host that provides the record.
      {0, "try:"},
      {1, "results_container"},
      {0, "except NameError:"},
      {1, "results_container = {}"},
      {0, "results_container['gurobi_output'] = results"},
  };
  for (const auto& [level, text] : kTail) {
    if (text == "results = {}") write_model_names(line, gurobi_var_map);
    line(level, text);
  }

  // Truth values are written as True/False where the generator writes them,
  // so the joined text needs no rewrite (which would also change texts and
  // names that hold the words true and false).
  // The marks in script lines: an entry may hold several lines.
  model_line_marks_.clear();
  {
    std::int64_t script_line = 1;
    std::size_t entry = 0;
    for (const auto& [at_entry, model_line] : marks_) {
      for (; entry < at_entry && entry < gurobi_code_lines.size(); ++entry)
        script_line += 1 + std::count(gurobi_code_lines[entry].begin(), gurobi_code_lines[entry].end(), '\n');
      model_line_marks_.emplace_back(script_line, model_line);
    }
  }
  check_bracket_depth(gurobi_code_lines, model_line_marks_);
  std::size_t size = 0;
  for (const std::string& l : gurobi_code_lines) size += l.size() + 1;
  std::string script;
  script.reserve(size);
  for (std::size_t k = 0; k < gurobi_code_lines.size(); ++k) {
    poll_interrupt();
    if (k) script += '\n';
    script += gurobi_code_lines[k];
  }
  return script;
}

}  // namespace zarvo::gurobi
