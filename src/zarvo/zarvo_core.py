"""Compiler core: turns model and data text into a solver script and runs it.

`OPLCompiler.compile_model` parses the model (`.mod`) and its data (`.dat`),
shapes the data by the model's declarations and hands both to the back end
that the solver key selects. `solve` does the same from files and returns the
results record of the solve.

For the sparse back end `solve` takes the direct road: the problem that the
generator's `build_problem()` makes goes straight to the HiGHS inside SciPy
that the script's `linprog` call runs, with that call's parameters and the
script's results record (see `zarvo.highs_direct`), so that a large model is
not written out as literal lists and executed again. A
problem without columns still runs the script, whose short cut decides it.
`compile_model` (and so `zarvo solve --out py`) still gives the full script.

For the Gurobi back end (key "gurobi") `compile_model` writes the gurobipy
script and `solve` executes it; without gurobipy installed `solve` stops with
an `ImportError` that says to install the `gurobi` extra.

Each phase logs a progress line on standard error (logger `zarvo.zarvo_core`,
level INFO), so that a long compile shows that work goes on.
"""

from __future__ import annotations

import contextlib
import gc
import logging
import sys
import time

from zarvo import _native
from zarvo._log_setup import configure_logging  # noqa: F401  (the entry points call it)

#: Back-end keys and the entry of `results_container` under which each
#: back end's script stores its results record.
RESULT_KEYS = {"scipy": "scipy_output", "gurobi": "gurobi_output"}

#: linprog's status codes as the script's solve block names them.
_STATUS_MAP = {0: "OPTIMAL", 1: "ITERATION_LIMIT", 2: "INFEASIBLE", 3: "UNBOUNDED"}


logger = logging.getLogger(__name__)


class _Phase:
    """Logs a phase's start and, with its duration, its end."""

    def __init__(self, start_text: str):
        self.start_text = start_text

    def __enter__(self):
        logger.info("%s ...", self.start_text)
        self.started = time.perf_counter()
        return self

    def done(self, text: str, *args) -> None:
        logger.info(text + " (%.2f s)", *args, time.perf_counter() - self.started)

    def __exit__(self, *exc):
        return False


@contextlib.contextmanager
def _without_cyclic_gc():
    """Pauses the cyclic garbage collector while a build makes millions of small objects.

    A large build hands back lists with one entry per column; each allocation counts
    towards the collector's thresholds, which would otherwise walk the growing heap again
    and again. The build makes no reference cycles of its own, so nothing waits longer.
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _check_key(solver: str) -> None:
    if solver not in RESULT_KEYS:
        raise ValueError(
            f"Unknown solver back end {solver!r}: expected one of {', '.join(map(repr, RESULT_KEYS))}")


def _parse(model_text: str, data_text: str | None, held: bool = False):
    """(ast, data_dict) of the texts. With `held` the AST stays in the core (a
    `ParsedModel`, which the generators take as `ast`): the solve road never needs the
    model as Python dicts, which for a large model cost more than the parse itself."""
    with _Phase("Parsing the model and its data") as phase:
        notes: list = []
        ast = _native.parse_model(model_text, notes, held=held, progress=log_parse_progress)
        for line, text in notes:
            logger.warning("Line %d: %s", line, text)
        try:
            data_dict = _native.parse_data(data_text, ast) if data_text else {}
        except _native.SemanticError as error:
            # Its line is a line of the data text: marked so that a reader (the IDE)
            # does not look for it in the model.
            error.source = "data"
            raise
        # Sets and arrays that the model computes from its data, worked out now (a
        # model without any comes back as it is).
        ast, data_dict = _native.resolve_computed_data(ast, data_dict)
        phase.done("Parsed the model and %d data entries", len(data_dict))
    return ast, data_dict


class OPLCompiler:
    """Parses OPL model and data text and generates the solver script."""

    def compile_model(self, model_text: str, data_text: str | None = None, solver: str = "scipy"):
        """Return (ast, code_str, data_dict) for the model, its data and the back-end key.

        Errors in the model or the data raise `SemanticError` (one found while parsing
        the data has the attribute `source` set to "data", and its `lineno` counts lines
        of the data text); an unknown key raises `ValueError`.
        """
        _check_key(solver)
        ast, data_dict = _parse(model_text, data_text)
        return ast, _generate(ast, data_dict, solver), data_dict


def _generate(ast, data_dict, solver: str) -> str:
    """The solver script of the back end that the key selects."""
    # Imported here so that parsing works without the back end loaded.
    if solver == "gurobi":
        from zarvo.gurobi_backend import GurobiCodeGenerator as generator_class
    else:
        from zarvo.sparse_backend import SciPyCSCCodeGenerator as generator_class

    with _Phase("Generating the solver script") as phase, _without_cyclic_gc():
        code_str = generator_class(ast, data_dict).generate_code()
        phase.done("Generated the solver script: %d lines", code_str.count("\n") + 1)
    return code_str


def _read_text(path) -> str:
    with open(path, encoding="utf-8") as handle:
        return handle.read()


#: What a Gurobi solve says when gurobipy cannot be imported.
GUROBI_MISSING = ("The Gurobi back end needs gurobipy, which is not installed: "
                  "install Zarvo's 'gurobi' extra (pip install 'zarvo[gurobi]').")


def _require_gurobipy() -> None:
    """Raise ImportError with one clear line when gurobipy cannot be imported."""
    try:
        import gurobipy  # noqa: F401
    except ImportError as error:
        raise ImportError(GUROBI_MISSING, name="gurobipy") from error


def _run_script(code_str: str, solver: str):
    if solver == "gurobi":
        _require_gurobipy()
    results_container: dict = {}
    namespace = {"__name__": "__zarvo_script__", "results_container": results_container}
    with _Phase("Running the solver script") as phase:
        try:
            exec(compile(code_str, "<zarvo script>", "exec"), namespace)
        except ValueError as error:
            # A function of data that has no value for the data it met while the
            # script ran: the script marks the model line it comes from.
            line = getattr(error, "lineno", None)
            if type(line) is not int:
                raise
            raise _native.SemanticError(str(error), line) from error
        except Exception as error:
            # Gurobi refuses an infinite coefficient (infinity in the data multiplying a
            # variable) only once the script hands it over; say what it is.
            if solver == "gurobi" and type(error).__name__ == "GurobiError" and "Nan or Inf" in str(error):
                raise _native.SemanticError(
                    "A decision variable is multiplied by infinity or nan (from the data): infinity may "
                    "stand as a bound or as a right side, never as a coefficient.") from error
            raise
        phase.done("The solver script finished")
    key = RESULT_KEYS[solver]
    if key not in results_container:
        raise RuntimeError(f"The generated script stored no results under '{key}'.")
    return results_container[key]


def _reached_assumed_big_m(problem, x) -> str | None:
    """A text naming the columns when `x` reaches a big-M that rests on BIG_M_DEFAULT
    (a bound the model does not have), else None."""
    import numpy as np

    for cols, coefs, constant, m, two_sided, names in getattr(problem, "_assumed_big_m", ()):
        value = float(np.dot(np.asarray(coefs, dtype=float), x[np.asarray(cols, dtype=np.int64)])) + constant
        if value >= m * (1 - 1e-6) or (two_sided and -value >= m * (1 - 1e-6)):
            quoted = ", ".join(f"'{name}'" for name in names)
            return (f"The solution reaches the big-M {m!r} assumed for {quoted}, which has no finite bound, "
                    f"so the true optimum may lie beyond it. Declare a bound for {quoted} "
                    "(for example 'in 0..100') or bound it with a constraint.")
    return None


def solve_problem(problem) -> dict:
    """Solve a `LinearProblem` with columns as the sparse script's solve block does.

    The solve (the script's `linprog` call, run by `linprog_highs`), the lines
    printed on standard output and the results record are those of the script
    that `generate_code()` writes for the same problem; the record's arrays go
    in as they are.
    """
    results, x = _solve_problem(problem)
    if x is not None:
        # The mapping the record specifies, column by column (a repeated name keeps
        # its last value).
        results['solution'] = dict(zip(problem.var_names, x))
    return results


def _names_as_held(problem):
    """The record's column names as it holds them (the core's list until someone reads
    `var_names`), for the core's writers: no list of a million texts on the way."""
    held = problem.__dict__.get("_var_names")
    return problem.var_names if held is None else held


def _solve_problem(problem):
    """The results record without its 'solution' entry, and the solution array when the
    record needs one (an optimum), else None."""
    from zarvo.highs_direct import linprog_highs

    columns = problem._column_count()
    # The record's own arrays (the bounds as linprog's (n, 2) form): the same problem,
    # without lists made or converted on the way.
    bounds = problem._bounds_columns()
    integrality = problem.integrality
    c = problem._floats("c")
    b_eq, b_ub = problem._floats("b_eq"), problem._floats("b_ub")
    A_eq = problem.A_eq_csr if b_eq.size > 0 else None
    A_ub = problem.A_ub_csr if b_ub.size > 0 else None
    integer_columns = sum(integrality)  # the record's flags are 0 and 1
    mixed_integer = integer_columns > 0
    results: dict = {}
    solution_x = None
    try:
        start_time = time.time()
        print(f'Zarvo/SciPy-HiGHS: variables={columns}, equalities={len(b_eq)}, '
              f'inequalities={len(b_ub)}, integrality={integer_columns}')
        with _Phase("Solving with HiGHS") as phase:
            res = linprog_highs(c, A_ub=A_ub, b_ub=b_ub if b_ub.size else None, A_eq=A_eq,
                                b_eq=b_eq if b_eq.size else None, bounds=bounds,
                                integrality=integrality if mixed_integer else None, disp=True)
            phase.done("HiGHS finished with status %s", _STATUS_MAP.get(res.status, "ERROR"))
        end_time = time.time()
        print(f'Zarvo/SciPy-HiGHS: status={res.status}, success={res.success}, '
              f'iterations={getattr(res, "nit", None)}, time={end_time - start_time:.3f}s')
        status_str = _STATUS_MAP.get(res.status, 'ERROR')
        reached = _reached_assumed_big_m(problem, res.x) if res.success and res.status == 0 else None
        if reached is not None:
            print('Optimization failed: ' + reached)
            results['status'] = 'ERROR'
            results['message'] = reached
            results['objective_value'] = None
        elif res.success and res.status == 0:
            print('Optimal solution found:')
            x = res.x
            # The columns whose value exceeds 1e-8 in size, one 'name: value' line each.
            printed = _native._solution_lines(_names_as_held(problem), x)
            if printed:
                print(printed)
            objective_value = res.fun
            if problem.sense == 'maximize':
                objective_value = -objective_value
            objective_value += problem.objective_offset
            print(f'Objective value: {objective_value}')
            solution_x = x
            results['objective_value'] = objective_value
            results['status'] = status_str
            stats = {}
            stats['status'] = res.status
            stats['message'] = res.message
            stats['nit'] = res.nit
            stats['crossover_nit'] = getattr(res, 'crossover_nit', None)
            stats['time'] = end_time - start_time
            results['stats'] = stats
        else:
            print('Optimization failed: ' + res.message)
            results['status'] = status_str
            results['message'] = res.message
            results['objective_value'] = None
    except Exception as e:
        results['status'] = 'ERROR'
        results['message'] = str(e)
        results['objective_value'] = None
    return results, solution_x


def _cli_json(record) -> str:
    """The command line's JSON text of a results record."""
    import json

    return json.dumps(record, indent=2, sort_keys=True, default=str)


def _build_or_run(model_path, data_path, solver):
    """The problem of the model file for the sparse back end, or the results record of the
    script road (Gurobi, or a problem without columns): (problem, None) or (None, record)."""
    _check_key(solver)
    model_text = _read_text(model_path)
    data_text = _read_text(data_path) if data_path else None
    ast, data_dict = _parse(model_text, data_text, held=True)
    if solver != "scipy":
        return None, _run_script(_generate(ast, data_dict, solver), solver)
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    with _Phase("Building the problem") as phase, _without_cyclic_gc():
        problem = SciPyCSCCodeGenerator(ast, data_dict).build_problem(
            script_text=False, progress=log_build_progress)
        phase.done("Built the problem: %d variables, %d rows, %d nonzeros",
                   problem._column_count(), problem.A_eq_csr.shape[0] + problem.A_ub_csr.shape[0],
                   problem.A_eq_csr.nnz + problem.A_ub_csr.nnz)
    if not problem._column_count():
        # No columns: the script's short cut decides feasibility and the objective.
        with _Phase("Generating the solver script") as phase:
            code_str = SciPyCSCCodeGenerator(ast, data_dict).generate_code()
            phase.done("Generated the solver script")
        return None, _run_script(code_str, solver)
    return problem, None


def solve(model_path, data_path=None, solver: str = "scipy"):
    """Compile the model file (and data file), solve it and return the results record."""
    problem, record = _build_or_run(model_path, data_path, solver)
    if problem is None:
        return record
    return solve_problem(problem)


def solve_json(model_path, data_path=None, solver: str = "scipy") -> str:
    """What `zarvo solve` prints: the JSON text of `solve`'s record, the same bytes as
    json.dumps(record, indent=2, sort_keys=True, default=str). An optimum's solution goes
    from the solution array and the column names into the text in the core, without the
    mapping of a million entries that the record would hold."""
    problem, record = _build_or_run(model_path, data_path, solver)
    if problem is None:
        return _cli_json(record)
    results, x = _solve_problem(problem)
    if x is None:
        return _cli_json(results)
    try:
        return _native._results_json(results, _names_as_held(problem), x)
    except (TypeError, ValueError):
        # A record value the core does not convert: the mapping and Python's encoder.
        results['solution'] = dict(zip(problem.var_names, x))
        return _cli_json(results)



def parse_model_and_data(model_text: str, data_text: str | None):
    """(ast, data_dict) of the model and data texts, with the progress lines of the parse.
    The AST stays in the core (a `ParsedModel`), for a generator to take as `ast`."""
    return _parse(model_text, data_text, held=True)


def log_parse_progress(text: str) -> None:
    """A progress line of a long parse (`parse_model(progress=...)`)."""
    logger.info("Parsing the model: %s", text)


def log_build_progress(text: str) -> None:
    """A progress line of a long build (`build_problem(progress=...)`)."""
    logger.info("Building the problem: %s", text)
