// SciPyCSCCodeGenerator: the sparse back end's generator. It owns the state
// (SparseState) and drives the build phases in their fixed order; each phase
// is a component over that state. generate_code() writes the script around
// the phases: header, then either the linprog solve block or, for a problem
// without columns, a short cut decided at generation time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/logging.hpp"
#include "core/script_names.hpp"
#include "sparse/vars/bounds.hpp"
#include "sparse/eval/eval_services.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/eval/linear_forms.hpp"
#include "sparse/state.hpp"
#include "sparse/eval/symbols.hpp"
#include "sparse/logic/truth.hpp"
#include "sparse/rows/compiled_filter.hpp"
#include "sparse/rows/filter_ranges.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/vars/variables.hpp"

namespace zarvo::sparse {

// A matrix in compressed sparse row form.
struct CsrMatrix {
  std::vector<double> data;
  std::vector<std::int64_t> indices;
  std::vector<std::int64_t> indptr{0};
};

// The finished problem, copied out of the generator (see build_problem).
struct ProblemSnapshot {
  std::string sense;  // "minimize" or "maximize"
  std::vector<std::string> var_names;
  std::vector<ColumnBounds> bounds;
  std::vector<int> integrality;
  std::vector<double> c;
  CsrMatrix A_eq;
  std::vector<double> b_eq;
  CsrMatrix A_ub;
  std::vector<double> b_ub;
  double objective_offset = 0.0;
};

// The generator is the host of its symbol component: the lookups and the
// evaluator read the model, the data, the columns and the tuple types
// through the SymbolHost interface.
class SciPyCSCCodeGenerator : public SparseState, public SymbolHost {
 public:
  // `ast` must be a mapping; `data_dict` a mapping or None. The generator
  // works on a shallow copy of the data, completed with the values of scalar
  // inline parameters that the data lacks. `log` may be null.
  // `plain_rows`: rows the parser kept as numbers beside `ast` (see
  // opl/plain_rows.hpp), built among the constraints at their places.
  SciPyCSCCodeGenerator(Value ast, const Value& data_dict, LogSink* log = nullptr,
                        opl::PlainRowsPtr plain_rows = nullptr);

  std::string generate_code() override;
  ProblemSnapshot build_problem();
  // The phases of build_problem without the snapshot, for callers that read
  // the finished problem from the generator's state.
  void run_build_phases();
  // "minimize" or "maximize".
  std::string problem_sense() const;
  // Whether the finished build's record is in the problem record's own form
  // (sizes agree, 0/1 integrality flags, no NaN in c, the right sides, the
  // offset or the rows; every bound a number or absent), so that it can be
  // handed over without the record's checks. When it is, `columns` (2n
  // values) holds the lower sides and then the upper sides of the bounds,
  // infinite where absent.
  bool record_in_problem_form(double* columns) const;

  // Build phases, in the order build_problem runs them.
  void generate_data_declarations(const Value& data_dict);
  void build_variables();
  void build_objective();
  void build_constraints();
  void apply_top_level_binary_assignments();
  void reconcile_problem_metadata();
  void refresh_problem_metadata_code_lines();
  // Rewrites the metadata lines the phases recorded with the current values
  // (the constraint phase does this at its end without appending; the final
  // refresh appends the kinds that no phase wrote).
  void rewrite_metadata_lines(bool append_missing);
  ProblemSnapshot snapshot_linear_problem() const;

  // Column name that an "indexed_name" node with literal indices denotes.
  std::string multi_indexed_var_name(const Value& expr) const;

  // The evaluation gateway: every expression and index of the model is
  // evaluated through these two, by the generator's one evaluator.
  LinearForm eval_expr(const Value& expr, const Value& env = Value()) { return symbols_.eval_expr(expr, env); }
  // eval_expr as a function object.
  NodeEval node_eval() {
    return [this](const Value& expr, const Value& env) { return symbols_.eval_expr(expr, env); };
  }
  LinearForm eval_index_expr(const Value& dim_expr, const Value& env) { return symbols_.eval_index_expr(dim_expr, env); }
  // Name lookups, declarations, index texts, column spellings.
  Symbols& symbols() { return symbols_; }

  // SymbolHost.
  const Value& model_ast() const override { return ast; }
  Value& model_data() override { return data_dict; }
  const std::int64_t* column_index(std::string_view name) const override { return var_indices.find(name); }
  std::size_t column_count() const override { return var_indices.size(); }
  const std::string& column_name(std::size_t position) const override { return var_indices.items()[position].first; }
  bool may_have_bracketed_column() const override {
    if (!bracketed_column_seen_) bracketed_column_seen_ = var_names.any_holds('[', bracket_scanned_);
    return bracketed_column_seen_;
  }
  std::optional<std::int64_t> grid_column(std::string_view name, const std::vector<std::int64_t>& at,
                                          std::string_view spelled) const override {
    const auto it = column_grids.find(std::string(name));
    if (it == column_grids.end() || it->second.lower.size() != at.size()) return std::nullopt;
    const ColumnGrid& grid = it->second;
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
      const std::int64_t v = grid.place(k, at[k]);
      if (v < 0) return std::nullopt;
      offset = offset * grid.size[k] + v;
    }
    const std::int64_t col = grid.base + offset;
    // Names are unique, so the column spelled so is the one its name finds.
    if (col < 0 || static_cast<std::size_t>(col) >= var_names.size() ||
        !var_names.name_is(static_cast<std::size_t>(col), spelled))
      return std::nullopt;
    return col;
  }
  const std::optional<Value>& tuple_type_registry() const override { return tuple_types; }
  LogSink& sparse_log() override { return *log_; }
  Value eval_bound(const Value& expr) override { return domains_.eval_bound(expr); }
  UnrolledIterators unroll_iterators(const Value& iterators, const Value& env) override {
    return domains_.unroll_iterators(iterators, env);
  }
  bool can_walk_dynamic() const override { return true; }
  const FilterPlan* filter_plan(const Value& filter, const std::vector<Value>& names, std::size_t iterators) override;
  void walk_dynamic(const Value& iterators, const Value& env,
                    const std::function<void(const Value&)>& visit) override {
    domains_.walk_iterators_dynamic(iterators, env, [&](const EnvSnapshot& snap) { visit(snap.env); });
  }
  // True exactly while the constraints are compiled.
  bool allow_symbolic_bool() const override { return allow_symbolic_bool_; }
  bool evaluates_data_functions() const override { return data_functions; }
  bool allow_symbolic_bool_ = false;
  // The constraint build that runs, for truth columns of values.
  class ConstraintBuild* active_build_ = nullptr;
  std::optional<std::string> truth_column(const Value& node, const Value& env) override;
  bool trace_enabled() override { return debug_; }

  // The current text of a metadata line.
  std::string meta_line_text(MetaLine kind) const;
  ScriptNameGuard& script_names() { return names_; }

  // The evaluation services the linear-form and bound components use.
  EvalServices& eval_services() { return *eval_; }
  void set_eval_services(std::unique_ptr<EvalServices> services) { eval_ = std::move(services); }
  LinearForms linear_forms() { return LinearForms(*this, *eval_); }
  Bounds bound_tools() { return Bounds(*this, *eval_, *log_); }
  TruthVars truth_tools() { return TruthVars(*this, *eval_, *log_, debug_); }
  // Offered by the generator, called by no build phase: a coefficient map as
  // a dense row, the inclusion test of one sum term, and the dense-row
  // writers of a conjunction and of a disjunction of comparisons.
  std::vector<double> make_constraint_row(const Coeffs& coef_dict) const {
    return sparse::make_constraint_row(*this, coef_dict);
  }
  std::pair<Value, bool> should_include_sum_term(const std::vector<std::string>& loop_vars,
                                                 const std::vector<Value>& idx_tuple,
                                                 const std::set<std::string>& tuple_set_names, const Value& env,
                                                 const Value& index_constraint, const Value& expr,
                                                 const Value& eval_env = Value()) {
    return linear_forms().should_include_sum_term(loop_vars, idx_tuple, tuple_set_names, env, index_constraint,
                                                  expr, eval_env);
  }
  void expand_and(const Value& comparisons, const Value& env = Value()) { bound_tools().expand_and(comparisons, env); }
  void linearize_or(const Value& comparisons, const Value& env = Value()) {
    bound_tools().linearize_or(comparisons, env);
  }
  bool debug_enabled() const { return debug_; }
  // Compiled loop bodies and grouped sum filters where they apply (the
  // default). Off, every construct takes the general evaluator: tests use
  // it to check that both roads build the same problem. The logging level
  // never changes the road.
  bool compiled_roads = true;
  // Set by the compiler core's computed data and by the Gurobi back end's
  // side ranges, which evaluate the functions of data, max/min over a domain
  // and array fields of tuples with this generator's evaluator; the sparse
  // back end refuses them where they reach it.
  bool data_functions = false;
  // Debug trace through the module logger. Whether DEBUG is enabled is asked
  // once per build; the text is only built when it will be written.
  template <class MakeText>
  void log_debug(MakeText&& make_text) {
    if (debug_) log_->log(kDebug, make_text());
  }
  void log(int level, const std::string& message) {
    if (log_->enabled(level)) log_->log(level, message);
  }

  // The iteration domains and range bounds of the build phases.
  IterationDomains& domains() { return domains_; }

  // Progress of a long build: `sink` receives a line such as "constraints:
  // 120000 rows so far" at most once per `every_seconds`, the first one that
  // long after the build starts; no sink, no lines. The phases call
  // progress_tick() as they go; it looks at the clock once per 64 calls.
  void set_progress(std::function<void(const std::string&)> sink, double every_seconds) {
    progress_ = std::move(sink);
    progress_every_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(every_seconds));
  }
  template <class MakeText>
  void progress_tick(MakeText&& make_text) {
    poll_interrupt();  // the loops that report progress are the long ones
    if (!progress_ || (++progress_ticks_ & 63u) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < progress_next_) return;
    progress_next_ = now + progress_every_;
    progress_(make_text());
  }
  // A progress line now if one is due (for a thread that waits on workers
  // and calls this at its own pace).
  template <class MakeText>
  void progress_due(MakeText&& make_text) {
    if (!progress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < progress_next_) return;
    progress_next_ = now + progress_every_;
    progress_(make_text());
  }

 private:
  // The plans of the sums' filters met (see filter_plan), by filter node.
  std::unordered_map<const void*, std::vector<std::unique_ptr<FilterPlan>>> filter_plans_;
  // Whether a column name holds '[' (once seen, always: names stay), and
  // how many spelled names were looked at for it.
  mutable bool bracketed_column_seen_ = false;
  mutable std::size_t bracket_scanned_ = 0;

  std::string sense_text() const;
  void write_short_cut(const ProblemSnapshot& problem);
  void write_solve_block(const ProblemSnapshot& problem);
  // The checked solve's module and its options (`options`, the plain solve's
  // dictionary of HiGHS options), and where rows rest on an assumed big-M,
  // their notes and the solve that decides them, before the solve block.
  void write_checked_solve(const std::string& options);

  LogSink* log_;
  NullLogSink null_log_;
  std::function<void(const std::string&)> progress_;
  std::chrono::steady_clock::duration progress_every_{};
  std::chrono::steady_clock::time_point progress_next_{};
  std::uint32_t progress_ticks_ = 0;
  bool debug_ = false;
  bool built_ = false;  // run_build_phases has started once
  ScriptNameGuard names_;
  IterationDomains domains_{*this};
  std::unique_ptr<EvalServices> eval_;
  Symbols symbols_{*this};
};

}  // namespace zarvo::sparse
