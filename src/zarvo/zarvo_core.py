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

Each phase reports a progress line (logger `zarvo.zarvo_core`, level INFO), so that a
long compile shows that work goes on. While `solve` runs in a program that has given that
logger no handler (the command line configures no logging), the lines are printed on
standard output as "[zarvo] ...", beside the solver's own lines; the command line sends
them to standard error.
"""

from __future__ import annotations

import codecs
import contextlib
import contextvars
import gc
import logging
import os
import re
import sys
import time

from zarvo import _cancel, _native
from zarvo._entry_common import check_model_text, read_text_file
from zarvo._log_setup import configure_logging  # noqa: F401  (the entry points call it)

#: Back-end keys and the entry of `results_container` under which each
#: back end's script stores its results record.
RESULT_KEYS = {"scipy": "scipy_output", "gurobi": "gurobi_output"}

#: linprog's status codes as the script's solve block names them.
_STATUS_MAP = {0: "OPTIMAL", 1: "ITERATION_LIMIT", 2: "INFEASIBLE", 3: "UNBOUNDED"}


logger = logging.getLogger(__name__)

#: Whether the progress lines are printed where no handler takes them (`printing_progress`).
_printing = contextvars.ContextVar("zarvo_printing_progress", default=False)


@contextlib.contextmanager
def printing_progress():
    """While it lasts, the progress lines and warnings of the core are printed on standard
    output ("[zarvo] ...") when no handler of the logging hierarchy would take them."""
    token = _printing.set(True)
    try:
        yield
    finally:
        _printing.reset(token)


def _report(level: int, text: str, *args) -> None:
    """A progress line or a warning: logged, or printed inside `printing_progress` when
    the program has configured no handler for it."""
    if _printing.get() and not logger.hasHandlers():
        print("[zarvo] " + (text % args if args else text), flush=True)
    else:
        logger.log(level, text, *args)


class _Phase:
    """Reports a phase's start and, with its duration, its end."""

    def __init__(self, start_text: str):
        self.start_text = start_text

    def __enter__(self):
        _report(logging.INFO, "%s ...", self.start_text)
        self.started = time.perf_counter()
        return self

    def done(self, text: str, *args) -> None:
        _report(logging.INFO, text + " (%.2f s)", *args, time.perf_counter() - self.started)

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


def _parse(model_text: str, data_text: str | None, held: bool = False, plain_rows: bool = False):
    """(ast, data_dict) of the texts. With `held` the AST stays in the core (a
    `ParsedModel`, which the generators take as `ast`): the solve road never needs the
    model as Python dicts, which for a large model cost more than the parse itself.
    With `plain_rows` too, rows written out one by one stay numbers for the sparse
    back end's build instead of a tree each."""
    with _Phase("Parsing the model and its data") as phase:
        notes: list = []
        ast = _native.parse_model(model_text, notes, held=held, progress=log_parse_progress,
                                  plain_rows=plain_rows)
        for line, text in notes:
            _report(logging.WARNING, "Line %d: %s", line, text)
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


#: The Python errors that the back ends raise on a construct they cannot compile; with the
#: model line attached (their attribute `lineno`) they become one `SemanticError`.
_CONSTRUCT_ERRORS = (KeyError, ValueError, TypeError, IndexError, OverflowError,
                     ZeroDivisionError, NotImplementedError, AttributeError, RecursionError)


#: Python's texts for a value that is no whole number where one is needed, in words.
_WHOLE_NUMBER_TEXTS = [
    (re.compile(r"invalid literal for int\(\) with base 10: (.*)", re.S), "The value {0} is used as a whole number, "
     "but it is not one."),
    (re.compile(r"cannot convert float infinity to integer"), "An infinite value is used where a whole number "
     "is needed."),
    (re.compile(r"cannot convert float NaN to integer"), "A NaN value is used where a whole number is needed."),
    (re.compile(r"integer (.*) does not fit in 64 bits"), "The value {0} is used as a whole number, but it does "
     "not fit in 64 bits."),
    (re.compile(r"'float' object cannot be interpreted as an integer"), "A float value is used where a whole "
     "number (int) is needed."),
    (re.compile(r"list indices must be integers or slices, not float"), "An index has a fractional value; "
     "indices must be whole numbers."),
]


def _describe(error: BaseException) -> str:
    """One user-facing sentence for a Python error raised on a model construct."""
    text = str(error)
    for pattern, sentence in _WHOLE_NUMBER_TEXTS:
        match = pattern.fullmatch(text)
        if match:
            return sentence.format(*match.groups())
    if isinstance(error, KeyError):
        key = error.args[0] if error.args else None
        return (f"No value is given for the index or name {key!r}: it is not in the data "
                "or in the declared range of what it indexes.")
    if isinstance(error, ZeroDivisionError):
        return "Division by zero"
    if isinstance(error, MemoryError):
        return ("Not enough memory to build this construct: the ranges or sets it spans are "
                "too large.")
    if isinstance(error, RecursionError):
        return f"The expression is nested too deeply to compile ({error})."
    if isinstance(error, OverflowError):
        return f"A number is too large to compile: {error}."
    text = str(error) or type(error).__name__
    return text if text.endswith(".") else text + "."


@contextlib.contextmanager
def user_errors():
    """Reports what compiling or running a model raises on the model as one `SemanticError`
    that names the line.

    A Python error raised inside a declaration, the objective or a constraint (its
    attribute `lineno`) becomes a `SemanticError` at that model line. Anything else, data
    that does not fit its declaration among it, passes unchanged.
    """
    try:
        yield
    except _CONSTRUCT_ERRORS as error:
        line = getattr(error, "lineno", None)
        if not line or isinstance(error, UnicodeError):
            raise
        raise _native.SemanticError(_describe(error), line) from error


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
        code_str, self._model_line_marks = _generate(ast, data_dict, solver)
        return ast, code_str, data_dict


def _generate(ast, data_dict, solver: str):
    """(script, marks) of the back end that the key selects: `marks` tell where the lines
    of each model construct begin in the script (Gurobi back end; None otherwise), so
    that an error the script raises while it runs names the model line."""
    # Imported here so that parsing works without the back end loaded.
    if solver == "gurobi":
        from zarvo.gurobi_backend import GurobiCodeGenerator as generator_class
    else:
        from zarvo.sparse_backend import SciPyCSCCodeGenerator as generator_class

    with _Phase("Generating the solver script") as phase, _without_cyclic_gc(), user_errors():
        generator = generator_class(ast, data_dict)
        code_str = generator.generate_code()
        phase.done("Generated the solver script: %d lines", code_str.count("\n") + 1)
    return code_str, getattr(generator, "_model_line_marks", None)


def _read_text(path) -> str:
    return read_text_file(path)


#: What a Gurobi solve says when gurobipy cannot be imported.
GUROBI_MISSING = ("The Gurobi back end needs gurobipy, which is not installed: "
                  "install Zarvo's 'gurobi' extra (pip install 'zarvo[gurobi]').")


def _require_gurobipy() -> None:
    """Raise ImportError with one clear line when gurobipy cannot be imported."""
    try:
        import gurobipy  # noqa: F401
    except ImportError as error:
        raise ImportError(GUROBI_MISSING, name="gurobipy") from error


#: The status the Gurobi script records for a solve that Ctrl-C stopped (GRB.INTERRUPTED).
_GUROBI_INTERRUPTED = "OPTIMIZATION_STATUS_11"

#: The file name under which the scripts run, which their tracebacks show.
_SCRIPT_FILE = "<zarvo script>"


def _model_line_of(error: BaseException, marks) -> int | None:
    """The model line whose script lines raised `error`, or None: the script's top-level
    statement in the traceback (a helper function that the script defines in its head and
    that statement calls is not the construct), looked up in the generator's marks: packed
    64-bit pairs (first script line, model line or 0), in script order."""
    script_line = None
    tb = error.__traceback__
    while tb is not None and script_line is None:
        if tb.tb_frame.f_code.co_filename == _SCRIPT_FILE:
            script_line = tb.tb_lineno
        tb = tb.tb_next
    if script_line is None or not marks:
        return None
    pairs = memoryview(marks).cast("q")
    low, high = 0, len(pairs) // 2  # the first mark that starts after the line
    while low < high:
        middle = (low + high) // 2
        if pairs[2 * middle] <= script_line:
            low = middle + 1
        else:
            high = middle
    return (pairs[2 * low - 1] or None) if low else None


#: Frames of the script itself: its statements and the comprehensions in them (not the
#: helper functions that it defines in its head).
_SCRIPT_FRAMES = {"<module>", "<genexpr>", "<listcomp>", "<dictcomp>", "<setcomp>"}


def _subscripted_name(error: BaseException, code_str: str) -> tuple[str, str] | None:
    """The name of the array whose subscript failed and the subscript's text, when Python
    tells the position of the failing expression in the script and it reads a plain name (a
    guarded script name or a helper's argument gives None)."""
    frame = None
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == _SCRIPT_FILE and code.co_name in _SCRIPT_FRAMES:
            frame = tb
        tb = tb.tb_next
    if frame is None:
        return None
    try:
        line, end_line, start, end = list(frame.tb_frame.f_code.co_positions())[frame.tb_lasti // 2]
    except (AttributeError, IndexError, ValueError):  # no positions before Python 3.11
        return None
    if line is None or line != end_line or start is None or end is None:
        return None
    lines = code_str.split("\n")
    if not 0 < line <= len(lines):
        return None
    segment = lines[line - 1].encode("utf-8")[start:end].decode("utf-8", "replace")  # columns count bytes
    match = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\[", segment)
    if match is None or match.group(1).startswith("_zv_"):
        return None
    return match.group(1), segment


#: A subscript that reads data by position (`p[((i) - 1)]`, `p[_zv_at(((i) - 1), 'p')]`,
#: `p[S_index[s]]`): the script counts from 0 there, so the key in the error is not the
#: model's index.
_POSITIONAL = re.compile(r"(.*- 1\)|[A-Za-z_]\w*\[(_zv_at\(.*\)|[A-Za-z_]\w*_index\[.*\]))\]$", re.S)


#: Python's own text of an index outside a list, a tuple or a text.
_PYTHON_INDEX_TEXT = re.compile(r"\w+ (assignment )?index out of range")


def _describe_script_error(error: BaseException, code_str: str) -> str:
    """`_describe` for an error that a script raised, naming the array whose index failed."""
    found = _subscripted_name(error, code_str) if isinstance(error, (KeyError, IndexError)) else None
    if found is None:
        if isinstance(error, IndexError):
            # The script's own checks (an array field's range) say which index failed;
            # Python's "list index out of range" does not.
            text = str(error)
            if text and not _PYTHON_INDEX_TEXT.fullmatch(text):
                return text
            return "An index is outside the data or the declared range of what it indexes."
        return _describe(error)
    name, segment = found
    if isinstance(error, KeyError) and error.args and not _POSITIONAL.match(segment):
        key = error.args[0]
        shown = ", ".join(map(repr, key)) if isinstance(key, tuple) else repr(key)
        return f"No value is given for {name}[{shown}]: the index is outside the data or the declared range of '{name}'."
    return f"An index of '{name}' is outside its data or its declared range."


def _terminate_when_cancelled(token):
    """The Gurobi callback that ends the solve once `token` is cancelled: Gurobi calls it
    at every step, and `Model.terminate()` ends `optimize()` with the status INTERRUPTED."""

    def callback(model, where):
        if token.cancelled:
            model.terminate()

    return callback


def _run_script(code_str: str, solver: str, marks=None):
    if solver == "gurobi":
        _require_gurobipy()
    results_container: dict = {}
    namespace = {"__name__": "__zarvo_script__", "results_container": results_container}
    token = _cancel.current_token()
    if token is not None:
        _cancel.raise_if_cancelled(token)
        if solver == "gurobi":
            # The script's optimize() calls take the host's callback under this name.
            namespace["_zarvo_progress_callback"] = _terminate_when_cancelled(token)
    with _Phase("Running the solver script") as phase:
        try:
            exec(compile(code_str, _SCRIPT_FILE, "exec"), namespace)
        except Exception as error:
            _cancel.raise_if_cancelled(token)  # a script that failed after its solve was stopped
            # Gurobi refuses an infinite coefficient (infinity in the data multiplying a
            # variable) only once the script hands it over; say what it is.
            if solver == "gurobi" and type(error).__name__ == "GurobiError" and "Nan or Inf" in str(error):
                raise _native.SemanticError(
                    "A decision variable is multiplied by infinity or nan (from the data): infinity may "
                    "stand as a bound or as a right side, never as a coefficient.",
                    _model_line_of(error, marks) or None) from error
            # An index outside the data, a division by zero, a term the solver refuses:
            # reported at the model line that the failing script line comes from.
            line = _model_line_of(error, marks)
            if not line and isinstance(error, MemoryError):
                # Python's own MemoryError says nothing: a line in words instead.
                raise MemoryError(f"The solver script ran out of memory ({str(error) or type(error).__name__}).") \
                    from error
            if not line:
                raise
            raise _native.SemanticError(_describe_script_error(error, code_str), line) from error
        phase.done("The solver script finished")
    _cancel.raise_if_cancelled(token)
    key = RESULT_KEYS[solver]
    if key not in results_container:
        raise RuntimeError(f"The generated script stored no results under '{key}'.")
    if solver == "gurobi" and results_container[key].get("status") == _GUROBI_INTERRUPTED:
        # Gurobi takes Ctrl-C itself and ends the solve with the status INTERRUPTED: the
        # interrupt goes on, as it does from a HiGHS solve.
        raise KeyboardInterrupt
    return results_container[key]


def solve_problem(problem) -> dict:
    """Solve a `LinearProblem` with columns as the sparse script's solve block does.

    The solve (the script's `linprog` call, run by `linprog_highs`), the lines
    printed on standard output and the results record are those of the script
    that `generate_code()` writes for the same problem; the record's arrays go
    in as they are.
    """
    results, x, _layout = _solve_problem(problem)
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


def _standard_stream_bytes(stream):
    """The binary buffer beneath `stream` when `stream` is one of the process's own
    standard streams and writes UTF-8 (on POSIX, where they translate no newlines): the
    UTF-8 bytes of a text written there are the bytes that print() writes of it. Else
    None."""
    if os.name == "nt" or not (stream is sys.__stdout__ or stream is sys.__stderr__):
        return None
    try:
        if codecs.lookup(stream.encoding).name != "utf-8":
            return None
        return stream.buffer
    except (AttributeError, LookupError, TypeError):
        return None


def _write_line(text) -> None:
    """print(text), where `text` may also be the UTF-8 bytes of the text: written in one go
    when standard output is the process's own stream (print would encode and copy a large
    text once more), else printed as the text."""
    stream = sys.stdout
    raw = None if isinstance(text, str) else _standard_stream_bytes(stream)
    if raw is None:
        print(text if isinstance(text, str) else text.decode("utf-8"))
        return
    stream.flush()  # what the text layer holds goes first
    raw.write(text)
    raw.write(b"\n")
    if stream.line_buffering:
        raw.flush()


def _print_solution_lines(names, x, layout) -> None:
    """Prints the 'name: value' lines of the columns whose value exceeds 1e-8 in size (no
    line without any)."""
    as_bytes = _standard_stream_bytes(sys.stdout) is not None
    lines = _native._solution_lines(names, x, layout, as_bytes=as_bytes)
    if lines:
        _write_line(lines)


def _layout_ahead(names):
    """Starts spelling the column names and putting them in the order of the solution's
    JSON on a thread of its own, beside the solver (which lets other threads run); gives a
    function that waits for it and returns the layout, or None when making it failed (the
    writers then make their own)."""
    import threading

    box: list = []

    def work():
        try:
            box.append(_native._solution_layout(names))
        except Exception:  # noqa: BLE001 - the writers make the layout themselves
            box.append(None)

    thread = threading.Thread(target=work, name="zarvo-solution-layout", daemon=True)
    thread.start()

    def result():
        thread.join()
        return box[0] if box else None

    return result


def _solve_problem(problem, layout_ahead: bool = False):
    """The results record without its 'solution' entry, the solution array when the
    record needs one (an optimum), else None, and the names' layout for the JSON when
    `layout_ahead` asked for it to be made beside the solver (else None)."""
    from zarvo.highs_direct import RowArrays, linprog_highs

    columns = problem._column_count()
    # The record's own arrays (the bounds as linprog's (n, 2) form): the same problem,
    # without lists made or converted on the way.
    bounds = problem._bounds_columns()
    integrality = problem.integrality
    c = problem._floats("c")
    b_eq, b_ub = problem._floats("b_eq"), problem._floats("b_ub")
    A_eq = RowArrays(*problem._rows("eq")) if b_eq.size > 0 else None
    A_ub = RowArrays(*problem._rows("ub")) if b_ub.size > 0 else None
    # The record's flags are 0 and 1; a list counts its shared zeros by identity, far
    # sooner than sum() adds a million numbers.
    integer_columns = (len(integrality) - integrality.count(0) if type(integrality) is list
                       else sum(integrality))
    mixed_integer = integer_columns > 0
    results: dict = {}
    solution_x = None
    layout = _layout_ahead(_names_as_held(problem)) if layout_ahead else None
    try:
        try:
            start_time = time.time()
            print(f'Zarvo/SciPy-HiGHS: variables={columns}, equalities={len(b_eq)}, '
                  f'inequalities={len(b_ub)}, integrality={integer_columns}')
            with _Phase("Solving with HiGHS") as phase:
                def run(rows, rights, col_bounds, kinds, disp=False):
                    return linprog_highs(c, A_ub=rows, b_ub=rights if rights.size else None, A_eq=A_eq,
                                         b_eq=b_eq if b_eq.size else None, bounds=col_bounds,
                                         integrality=kinds, disp=disp, slacks=False)

                kinds = integrality if mixed_integer else None
                assumed = getattr(problem, "_assumed_big_m", ())
                if assumed and A_ub is not None:
                    from zarvo._checked_solve import solve_deciding_assumed_rows

                    def rows_like_a_ub(data, indices, indptr):
                        return RowArrays(data, indices, indptr, A_ub.canonical)

                    res = solve_deciding_assumed_rows(run, A_ub, b_ub, bounds, kinds, assumed, rows_like_a_ub,
                                                      _native.CHECK_TOLERANCE)
                else:
                    res = run(A_ub, b_ub, bounds, kinds, disp=True)
                phase.done("HiGHS finished with status %s", _STATUS_MAP.get(res.status, "ERROR"))
            end_time = time.time()
            print(f'Zarvo/SciPy-HiGHS: status={res.status}, success={res.success}, '
                  f'iterations={getattr(res, "nit", None)}, time={end_time - start_time:.3f}s')
            status_str = _STATUS_MAP.get(res.status, 'ERROR')
            if res.success and res.status == 0:
                print('Optimal solution found:')
                x = res.x
                # The columns whose value exceeds 1e-8 in size, one 'name: value' line each.
                if layout is not None:
                    layout = layout()
                _print_solution_lines(_names_as_held(problem), x, layout)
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
        except MemoryError as e:
            # An allocation that fails inside HiGHS is raised with the C++ exception's name
            # alone ("std::bad_alloc"): the message says what happened, as the script's does.
            results['status'] = 'ERROR'
            results['message'] = f'The solver ran out of memory ({str(e) or type(e).__name__}).'
            results['objective_value'] = None
        except Exception as e:
            results['status'] = 'ERROR'
            results['message'] = str(e)
            results['objective_value'] = None
    finally:
        if callable(layout):
            layout = layout()  # waited for, whatever happens: no thread outlives the solve
    return results, solution_x, layout


def _cli_json(record) -> str:
    """The command line's JSON text of a results record."""
    import json

    return json.dumps(record, indent=2, sort_keys=True, default=str)


def _build_or_run(model_path, data_path, solver):
    """The problem of the model file for the sparse back end, or the results record of the
    script road (Gurobi, or a problem without columns): (problem, None) or (None, record)."""
    _check_key(solver)
    model_text = check_model_text(_read_text(model_path), model_path)
    data_text = _read_text(data_path) if data_path else None
    ast, data_dict = _parse(model_text, data_text, held=True, plain_rows=solver == "scipy")
    if solver != "scipy":
        code_str, marks = _generate(ast, data_dict, solver)
        return None, _run_script(code_str, solver, marks)
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    with _Phase("Building the problem") as phase, _without_cyclic_gc(), user_errors():
        problem = SciPyCSCCodeGenerator(ast, data_dict).build_problem(
            script_text=False, progress=log_build_progress)
        phase.done("Built the problem: %d variables, %d rows, %d nonzeros",
                   problem._column_count(), *problem._matrix_sizes())
    if not problem._column_count():
        # No columns: the script's short cut decides feasibility and the objective.
        with _Phase("Generating the solver script") as phase, user_errors():
            code_str = SciPyCSCCodeGenerator(ast, data_dict).generate_code()
            phase.done("Generated the solver script")
        return None, _run_script(code_str, solver)
    return problem, None


def solve(model_path, data_path=None, solver: str = "scipy"):
    """Compile the model file (and data file), solve it and return the results record."""
    with printing_progress():
        problem, record = _build_or_run(model_path, data_path, solver)
        if problem is None:
            return record
        return solve_problem(problem)


def solve_json(model_path, data_path=None, solver: str = "scipy") -> str:
    """What `zarvo solve` prints: the JSON text of `solve`'s record, the same bytes as
    json.dumps(record, indent=2, sort_keys=True, default=str). An optimum's solution goes
    from the solution array and the column names into the text in the core, without the
    mapping of a million entries that the record would hold."""
    return _solve_json(model_path, data_path, solver, as_bytes=False)


def _solve_json_utf8(model_path, data_path=None, solver: str = "scipy") -> bytes:
    """`solve_json`'s text as UTF-8 bytes, made as bytes (the command writes them as
    they are)."""
    return _solve_json(model_path, data_path, solver, as_bytes=True)


def _solve_json(model_path, data_path, solver: str, as_bytes: bool):
    with printing_progress():
        return _solve_json_text(model_path, data_path, solver, as_bytes)


def _solve_json_text(model_path, data_path, solver: str, as_bytes: bool):
    problem, record = _build_or_run(model_path, data_path, solver)
    if problem is None:
        text = _cli_json(record)
    else:
        results, x, layout = _solve_problem(problem, layout_ahead=True)
        if x is None:
            text = _cli_json(results)
        else:
            try:
                text = _native._results_json(results, _names_as_held(problem), x, layout, as_bytes=as_bytes)
            except (TypeError, ValueError):
                # A record value the core does not convert: the mapping and Python's encoder.
                results['solution'] = dict(zip(problem.var_names, x))
                text = _cli_json(results)
    return text.encode("utf-8") if as_bytes and isinstance(text, str) else text



def parse_model_and_data(model_text: str, data_text: str | None):
    """(ast, data_dict) of the model and data texts, with the progress lines of the parse.
    The AST stays in the core (a `ParsedModel`), for a generator to take as `ast`; rows
    written out one by one stay numbers for the sparse back end (another reader gets them
    as nodes)."""
    return _parse(model_text, data_text, held=True, plain_rows=True)


def log_parse_progress(text: str) -> None:
    """A progress line of a long parse (`parse_model(progress=...)`)."""
    _report(logging.INFO, "Parsing the model: %s", text)


def log_build_progress(text: str) -> None:
    """A progress line of a long build (`build_problem(progress=...)`)."""
    _report(logging.INFO, "Building the problem: %s", text)
