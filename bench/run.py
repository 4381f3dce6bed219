"""Benchmark runner: Zarvo's road phase by phase, its peers, and the passModel floor.

Each measurement runs in a fresh Python process, which prints one JSON line with the
phase times (seconds), the peak resident memory (ru_maxrss, MB) and the objective value.

Tools:
  zarvo    the script road (the script `--out py` writes, then run): parse,
           generate_code (build + script text), exec of the script up to linprog, linprog.
  direct   the road of `zarvo solve` and `zarvo.solve`: parse, build_problem() (data
           ingestion and build, no script text), the problem handed to HiGHS (highspy) by
           `zarvo.highs_direct`.
  floor    numpy builds the CSR arrays of the LP and HiGHS takes them with the array form
           of passModel (it reads the arrays in place).
  linopy, pyomo, pulp
           the same LP written in each library and passed to HiGHS (highspy); linopy also
           writes the logic model, with its big-M rows by hand.
  cli, linopy_script
           whole processes, start to end: `zarvo solve m.mod d.dat --out-file out.json`, and
           linopy's script that builds the LP, solves it and writes its full solution.
  cli_lp, linopy_to_file
           whole processes: `zarvo solve ... --out lp --out-file out.lp`, and linopy's script
           that builds the LP and writes it with `to_file`.
  py_script
           whole process: `python script.py` of the script that `zarvo solve --out py` wrote
           (written beforehand, not timed), from its start to its end.

Usage:
  PYTHONPATH=src python bench/run.py [--sizes 100,300,500,1000] [--quick]
      [--models lp,mip,flow] [--tools zarvo,direct,floor,linopy,pyomo,pulp]
      [--timeout 900] [--repeat 1] [--build-only] [--malloc-default] [--json results.json] [--plot bench/scale.png]

With --repeat K the runs are interleaved (every tool once per round) and each tool keeps
its median run.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PEERS = ("floor", "linopy", "pyomo", "pulp")
ALL_TOOLS = ("zarvo", "direct") + PEERS
LABELS = {"zarvo": "zarvo: script road", "direct": "zarvo: direct road", "floor": "floor (array passModel)",
          "cli": "zarvo solve (JSON written)", "linopy_script": "linopy script (solution written)",
          "cli_lp": "zarvo solve --out lp", "linopy_to_file": "linopy to_file",
          "py_script": "script of --out py, run"}


def _peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class _Clock:
    """Phase timer: `mark(name)` closes the phase that ran since the previous mark."""

    def __init__(self):
        self.phases: dict[str, float] = {}
        self.start = self.last = time.perf_counter()

    def mark(self, name: str) -> None:
        now = time.perf_counter()
        self.phases[name] = self.phases.get(name, 0.0) + now - self.last
        self.last = now


def _patch_highs_run(clock: _Clock, record: dict) -> None:
    """Times highspy.Highs.run: the phase before it is 'pass', the call itself 'solver'."""
    import highspy

    original = highspy.Highs.run
    runs = []

    def run(self, *args, **kwargs):
        # Only the first run starts the solver; later runs (the check of a MIP
        # answer with its integer columns fixed) count as solver time.
        first = not runs
        runs.append(1)
        if first:
            clock.mark("pass")
            record["to_solver"] = time.perf_counter() - clock.start
        try:
            return original(self, *args, **kwargs)
        finally:
            if first:
                record["objective"] = self.getInfo().objective_function_value
            clock.mark("solver")

    highspy.Highs.run = run


def _patch_scipy_highs(clock: _Clock, record: dict, before: str | None = None) -> None:
    """Times the Zarvo roads: the run of SciPy's HiGHS is where the solver starts.

    The phase up to it is 'pass' (for the script road from the call of linprog on, which
    closes the phase `before`; for the direct road from the end of the build on): the
    conversion of the arrays and HiGHS's passModel, as for the peers. The rest is
    'solver', closed by the worker."""
    from scipy.optimize._highspy import _core

    run_original = _core._Highs.run

    def run(self, *args, **kwargs):
        clock.mark("pass")
        record["to_solver"] = time.perf_counter() - clock.start
        return run_original(self, *args, **kwargs)

    _core._Highs.run = run
    if before is not None:
        import scipy.optimize

        linprog_original = scipy.optimize.linprog

        def linprog(*args, **kwargs):
            clock.mark(before)
            return linprog_original(*args, **kwargs)

        scipy.optimize.linprog = linprog


# ----------------------------------------------------------------------------- workers

def work_zarvo(model: str, n: int, record: dict) -> None:
    sys.path.insert(0, str(HERE))
    from models import model_and_data

    model_text, data_text = model_and_data(model, n)
    clock = _Clock()
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    import scipy.optimize  # noqa: F401
    clock.mark("import")
    clock.start = clock.last  # the road starts after the imports
    _patch_scipy_highs(clock, record, "exec")
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast)
    clock.mark("parse")
    code = SciPyCSCCodeGenerator(ast, data).generate_code()
    clock.mark("generate")
    record["script_mb"] = len(code) / 1e6
    results_container: dict = {}
    namespace = {"__name__": "__zarvo_script__", "results_container": results_container}
    compiled = compile(code, "<zarvo script>", "exec")
    del code
    clock.mark("compile")
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        exec(compiled, namespace)
    clock.mark("solver")
    out = results_container.get("scipy_output", {})
    record["status"] = out.get("status")
    record["objective"] = out.get("objective_value")
    record["phases"] = clock.phases


def work_direct(model: str, n: int, record: dict) -> None:
    sys.path.insert(0, str(HERE))
    from models import model_and_data

    model_text, data_text = model_and_data(model, n)
    clock = _Clock()
    from zarvo import _native, zarvo_core
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    _patch_highs_run(clock, record)  # loads highspy: an import, as for every tool
    clock.mark("import")
    clock.start = clock.last
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast)
    clock.mark("parse")
    generator = SciPyCSCCodeGenerator(ast, data)
    clock.mark("ingest")
    # As `zarvo.solve` builds: without cyclic collections during the build, and the
    # generator gone once it has made the problem.
    no_gc = getattr(zarvo_core, "_without_cyclic_gc", contextlib.nullcontext)
    with no_gc():
        problem = generator.build_problem(script_text=False)
    del generator
    clock.mark("build")
    # The sizes as the command reads them: reading `A_eq_csr` would make SciPy matrices
    # (a scan of every entry) inside the timed hand-over.
    record["columns"] = problem._column_count()
    record["rows"], record["nonzeros"] = (int(v) for v in problem._matrix_sizes())
    if os.environ.get("ZARVO_BENCH_BUILD_ONLY"):
        record["to_solver"] = clock.last - clock.start  # the build's end
    solve_problem = getattr(zarvo_core, "solve_problem", None)
    if solve_problem is not None and not os.environ.get("ZARVO_BENCH_BUILD_ONLY"):
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            out = solve_problem(problem)
        clock.mark("solver")
        record["status"] = out.get("status")
        record["objective"] = out.get("objective_value")
    record["phases"] = clock.phases


def _lp_csr(n: int):
    """CSR arrays of the LP in numpy: rows (i,j) of x - y >= i, then of x + y >= 0."""
    import numpy as np

    cells = n * n
    x = np.arange(cells, dtype=np.int32)
    y = x + cells
    indices = np.empty(4 * cells, dtype=np.int32)
    indices[0:2 * cells:2] = x
    indices[1:2 * cells:2] = y
    indices[2 * cells::2] = x
    indices[2 * cells + 1::2] = y
    values = np.ones(4 * cells)
    values[1:2 * cells:2] = -1.0
    start = np.arange(0, 4 * cells + 1, 2, dtype=np.int32)
    row_lower = np.concatenate([np.repeat(np.arange(1, n + 1, dtype=float), n), np.zeros(cells)])
    cost = np.concatenate([np.full(cells, 2.0), np.ones(cells)])
    return cost, start, indices, values, row_lower


def work_floor(model: str, n: int, record: dict) -> None:
    if model != "lp":
        raise SystemExit("the floor is written for the lp model only")
    clock = _Clock()
    import highspy
    import numpy as np
    _patch_highs_run(clock, record)  # loads highspy: an import, as for every tool
    clock.mark("import")
    clock.start = clock.last
    cost, start, indices, values, row_lower = _lp_csr(n)
    clock.mark("build")
    inf = highspy.kHighsInf
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    # The array form of passModel: HiGHS reads the numpy arrays in place.
    status = h.passModel(int(cost.size), int(row_lower.size), int(values.size),
                int(highspy.MatrixFormat.kRowwise), int(highspy.ObjSense.kMinimize), 0.0,
                cost, np.full(cost.size, -inf), np.full(cost.size, inf),
                row_lower, np.full(row_lower.size, inf), start, indices, values,
                np.zeros(cost.size, dtype=np.int32))
    if status != highspy.HighsStatus.kOk:
        raise SystemExit(f"passModel answered {status}")
    h.run()
    record["phases"] = clock.phases


def _linopy_logic(n: int):
    """The logic model in linopy with hand-written big-M rows: b = 1 forces x >= 3
    (x - 3b >= 0); z0 = 1 forces x <= 2 (x + 8 z0 <= 10), z1 = 1 forces x >= 8
    (8 z1 - x <= 0), and z0 + z1 >= 1."""
    import linopy
    import numpy as np
    import xarray as xr

    sys.path.insert(0, str(HERE))
    from models import logic_weights

    m = linopy.Model()
    coords = [np.arange(1, n + 1)]
    x = m.add_variables(lower=0, upper=10, coords=coords, name="x")
    b = m.add_variables(binary=True, coords=coords, name="b")
    z0 = m.add_variables(binary=True, coords=coords, name="or_flag_0")
    z1 = m.add_variables(binary=True, coords=coords, name="or_flag_1")
    m.add_constraints(x - 3 * b >= 0, name="impl")
    m.add_constraints(x + 8 * z0 <= 10, name="alt0")
    m.add_constraints(8 * z1 - x <= 0, name="alt1")
    m.add_constraints(z0 + z1 >= 1, name="either")
    w = xr.DataArray(np.array(logic_weights(n)), coords=coords, dims=x.dims)
    m.add_objective((w * x).sum() - b.sum())
    return m


def _linopy_lp(n: int):
    import linopy
    import numpy as np
    import xarray as xr

    m = linopy.Model()
    coords = [np.arange(1, n + 1), np.arange(1, n + 1)]
    x = m.add_variables(coords=coords, name="x")
    y = m.add_variables(coords=coords, name="y")
    rhs = xr.DataArray(np.arange(1, n + 1, dtype=float), coords=[coords[0]], dims=x.dims[:1])
    m.add_constraints(x - y >= rhs, name="c1")
    m.add_constraints(x + y >= 0, name="c2")
    m.add_objective((2 * x).sum() + y.sum())
    return m


def work_linopy(model: str, n: int, record: dict) -> None:
    if model not in ("lp", "logic"):
        raise SystemExit("linopy is written for the lp and logic models only")
    clock = _Clock()
    import linopy  # noqa: F401
    import numpy as np  # noqa: F401
    import xarray as xr  # noqa: F401
    _patch_highs_run(clock, record)  # loads highspy: an import, as for every tool
    clock.mark("import")
    clock.start = clock.last
    if model == "logic":
        m = _linopy_logic(n)
        clock.mark("build")
        h = m.to_highspy()
        h.setOptionValue("output_flag", False)
        if os.environ.get("ZARVO_BENCH_BUILD_ONLY"):
            clock.mark("pass")
            record["to_solver"] = time.perf_counter() - clock.start
        else:
            h.run()
        record["phases"] = clock.phases
        return
    m = linopy.Model()
    coords = [np.arange(1, n + 1), np.arange(1, n + 1)]
    x = m.add_variables(coords=coords, name="x")
    y = m.add_variables(coords=coords, name="y")
    rhs = xr.DataArray(np.arange(1, n + 1, dtype=float), coords=[coords[0]], dims=x.dims[:1])
    m.add_constraints(x - y >= rhs, name="c1")
    m.add_constraints(x + y >= 0, name="c2")
    m.add_objective((2 * x).sum() + y.sum())
    clock.mark("build")
    h = m.to_highspy()
    h.setOptionValue("output_flag", False)
    h.run()
    record["phases"] = clock.phases


def work_pyomo(model: str, n: int, record: dict) -> None:
    if model != "lp":
        raise SystemExit("pyomo is written for the lp model only")
    clock = _Clock()
    import pyomo.environ as pyo
    from pyomo.contrib.solver.solvers.highs import Highs
    _patch_highs_run(clock, record)  # loads highspy: an import, as for every tool
    clock.mark("import")
    clock.start = clock.last
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(1, n)
    m.x = pyo.Var(m.I, m.I)
    m.y = pyo.Var(m.I, m.I)
    m.c1 = pyo.Constraint(m.I, m.I, rule=lambda m, i, j: m.x[i, j] - m.y[i, j] >= i)
    m.c2 = pyo.Constraint(m.I, m.I, rule=lambda m, i, j: m.x[i, j] + m.y[i, j] >= 0)
    m.obj = pyo.Objective(expr=sum(2 * m.x[i, j] + m.y[i, j] for i in m.I for j in m.I))
    clock.mark("build")
    Highs().solve(m, load_solutions=False)
    clock.mark("results")
    record["phases"] = clock.phases


def work_pulp(model: str, n: int, record: dict) -> None:
    if model != "lp":
        raise SystemExit("pulp is written for the lp model only")
    clock = _Clock()
    import pulp
    _patch_highs_run(clock, record)  # loads highspy: an import, as for every tool
    clock.mark("import")
    clock.start = clock.last
    prob = pulp.LpProblem("bench", pulp.LpMinimize)
    rng = range(1, n + 1)
    x = {(i, j): pulp.LpVariable(f"x_{i}_{j}") for i in rng for j in rng}
    y = {(i, j): pulp.LpVariable(f"y_{i}_{j}") for i in rng for j in rng}
    prob += pulp.lpSum(2 * x[k] + y[k] for k in x)
    for (i, j) in x:
        prob += x[i, j] - y[i, j] >= i
        prob += x[i, j] + y[i, j] >= 0
    clock.mark("build")
    prob.solve(pulp.HiGHS(msg=False))
    clock.mark("results")
    record["phases"] = clock.phases


def work_linopy_script(model: str, n: int, record: dict) -> None:
    """linopy's whole script for the LP: build, solve with HiGHS, write the full solution
    (every variable's values, pandas's JSON writer) and the objective to a file."""
    if model != "lp":
        raise SystemExit("the linopy script is written for the lp model only")
    m = _linopy_lp(n)
    m.solve(solver_name="highs", io_api="direct", output_flag=False)
    out = Path(os.environ["ZARVO_BENCH_OUT"])
    m.solution.to_dataframe().to_json(out)
    with open(out, "a", encoding="utf-8") as handle:
        handle.write(json.dumps({"objective_value": float(m.objective.value), "status": m.status}))
    record["objective"] = float(m.objective.value)


def work_linopy_to_file(model: str, n: int, record: dict) -> None:
    """linopy's whole script for the LP file: build, then `to_file`."""
    if model != "lp":
        raise SystemExit("the linopy script is written for the lp model only")
    m = _linopy_lp(n)
    m.to_file(os.environ["ZARVO_BENCH_OUT"])


WORKERS = {"zarvo": work_zarvo, "direct": work_direct, "floor": work_floor,
           "linopy": work_linopy, "pyomo": work_pyomo, "pulp": work_pulp,
           "linopy_script": work_linopy_script, "linopy_to_file": work_linopy_to_file}

#: Whole processes, timed from the start of the process to its end: the zarvo commands
#: (`zarvo solve` writing its JSON; `zarvo solve --out lp`) and linopy's whole scripts.
WHOLE = ("cli", "linopy_script", "cli_lp", "linopy_to_file", "py_script")


def worker_main(tool: str, model: str, n: int) -> None:
    record = {"tool": tool, "model": model, "n": n}
    WORKERS[tool](model, n, record)
    record["peak_mb"] = _peak_mb()
    print(json.dumps(record))


# ----------------------------------------------------------------------------- driver

def measure(tool: str, model: str, n: int, timeout: float, mem_gb: float = 0.0) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", tool, model, str(n)]
    limit = int(mem_gb * 2**30)

    def cap_memory():
        # Address-space cap, so that one large measurement cannot exhaust the machine.
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    started = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=cap_memory if limit else None)
    except subprocess.TimeoutExpired:
        return {"tool": tool, "model": model, "n": n, "error": f"timeout after {timeout:.0f} s"}
    wall = time.perf_counter() - started
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["no output"]
        return {"tool": tool, "model": model, "n": n, "error": tail[0][:200]}
    record = json.loads(lines[-1])
    record["wall"] = wall
    return record


def measure_whole(tool: str, model: str, n: int, timeout: float, mem_gb: float = 0.0) -> dict:
    """Wall time and peak memory of one whole process (the child's own rusage)."""
    import tempfile

    sys.path.insert(0, str(HERE))
    from models import model_and_data

    with tempfile.TemporaryDirectory(prefix="zarvo_bench_") as tmp:
        tmp_path = Path(tmp)
        out = tmp_path / ("out.lp" if tool in ("cli_lp", "linopy_to_file") else "out.json")
        env = dict(os.environ, ZARVO_BENCH_OUT=str(out))
        if tool.startswith("cli") or tool == "py_script":
            model_text, data_text = model_and_data(model, n)
            (tmp_path / "m.mod").write_text(model_text)
            (tmp_path / "d.dat").write_text(data_text)
            cmd = [sys.executable, "-m", "zarvo.zarvo_cli", "solve", str(tmp_path / "m.mod"),
                   str(tmp_path / "d.dat"), "--out-file", str(out)]
            if tool == "cli_lp":
                cmd += ["--out", "lp"]
            if tool == "py_script":
                # The script is written first (not timed); the process measured runs it.
                out = tmp_path / "script.py"
                subprocess.run(cmd[:-1] + [str(out), "--out", "py"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                cmd = [sys.executable, str(out)]
        else:
            cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", tool, model, str(n)]
        limit = int(mem_gb * 2**30)

        def cap_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        started = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                preexec_fn=cap_memory if limit else None)
        deadline = started + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() > deadline:
                proc.kill()
                os.wait4(proc.pid, 0)
                return {"tool": tool, "model": model, "n": n, "error": f"timeout after {timeout:.0f} s"}
            time.sleep(0.005)
        wall = time.perf_counter() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0 or not out.exists():
            return {"tool": tool, "model": model, "n": n, "error": f"exit status {proc.returncode}"}
        record = {"tool": tool, "model": model, "n": n, "whole": wall, "peak_mb": usage.ru_maxrss / 1024.0,
                  "out_mb": out.stat().st_size / 1e6}
        if tool == "cli":
            record["objective"] = json.loads(out.read_text())["objective_value"]
        return record


def to_solver(record: dict) -> float | None:
    """Seconds from the road's start (after imports) to the solver's start."""
    return record.get("to_solver")


def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def table(records: list[dict]) -> str:
    phase_names = ["parse", "ingest", "build", "generate", "compile", "exec", "pass", "solver"]
    head = ("| model | N | tool | " + " | ".join(phase_names)
            + " | to solver | ns/nonzero | peak MB | objective |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    nonzeros = {}
    for r in records:
        if r.get("nonzeros"):
            nonzeros[(r["model"], r["n"])] = r["nonzeros"]
    whole = [r for r in records if r.get("tool") in WHOLE]
    records = [r for r in records if r.get("tool") not in WHOLE]
    for r in records:
        if "error" in r:
            error = r["error"].removeprefix("zarvo.diagnostics.SemanticError: ")
            lines.append(f"| {r['model']} | {r['n']} | {r['tool']} | "
                         + " | ".join("" for _ in phase_names)
                         + f" | failed: {error[:90].replace('|', '/')} | | | |")
            continue
        ph = r.get("phases", {})
        nnz = nonzeros.get((r["model"], r["n"])) or (4 * r["n"] ** 2 if r["model"] == "lp" else None)
        ts = to_solver(r)
        per = None if ts is None or not nnz else ts / nnz * 1e9
        obj = r.get("objective")
        lines.append(f"| {r['model']} | {r['n']} | {r['tool']} | "
                     + " | ".join(fmt(ph.get(p)) for p in phase_names)
                     + f" | {fmt(ts)} | {fmt(per, 0)} | {fmt(r.get('peak_mb'), 0)} | "
                     + ("-" if obj is None else f"{obj:.6g}") + " |")
    if whole:
        lines += ["", "| model | N | whole process | seconds | peak MB | output MB |", "|---|---|---|---|---|---|"]
        for r in whole:
            if "error" in r:
                lines.append(f"| {r['model']} | {r['n']} | {r['tool']} | failed: {r['error']} | | |")
            else:
                lines.append(f"| {r['model']} | {r['n']} | {r['tool']} | {fmt(r['whole'])} | "
                             f"{fmt(r['peak_mb'], 0)} | {fmt(r.get('out_mb'), 1)} |")
    return "\n".join(lines)


def plot(records: list[dict], path: Path) -> None:
    """Four panels: the LP's time to solver start and peak memory by tool, the whole
    processes (solve to JSON, LP export) against linopy's scripts, and the logic model's
    build time by size."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ok = [r for r in records if "error" not in r]
    lp = [r for r in ok if r["model"] == "lp" and r["tool"] not in WHOLE]
    fig, ((ax1, ax2), (ax3, ax4)) = plt.subplots(2, 2, figsize=(11, 8.4))
    for tool in ALL_TOOLS:
        rows = sorted((r for r in lp if r["tool"] == tool and to_solver(r) is not None),
                      key=lambda r: r["n"])
        if not rows:
            continue
        nz = [4 * r["n"] ** 2 for r in rows]
        label = LABELS.get(tool, tool)
        ax1.loglog(nz, [to_solver(r) for r in rows], "o-", label=label)
        ax2.loglog(nz, [r["peak_mb"] for r in rows], "o-", label=label)
    ax1.set_xlabel("nonzeros")
    ax1.set_ylabel("seconds to solver start")
    ax1.set_title("N x N LP: time to solver start")
    ax2.set_xlabel("nonzeros")
    ax2.set_ylabel("peak RSS (MB)")
    ax2.set_title("N x N LP: peak memory")
    # The script road's run (tens of seconds) would flatten the other bars.
    bars = [tool for tool in WHOLE if tool != "py_script"]
    whole = [r for r in ok if r["tool"] in bars]
    sizes = sorted({r["n"] for r in whole})
    width = 0.8 / max(1, len(bars))
    for k, tool in enumerate(bars):
        values = [next((r["whole"] for r in whole if r["tool"] == tool and r["n"] == n), 0.0) for n in sizes]
        ax3.bar([p + k * width for p in range(len(sizes))], values, width, label=LABELS.get(tool, tool))
    ax3.set_xticks([p + width * (len(bars) - 1) / 2 for p in range(len(sizes))], [f"N = {n}" for n in sizes])
    ax3.set_ylabel("seconds, process start to end")
    ax3.set_title("N x N LP: whole processes")
    logic = [r for r in ok if r["model"] == "logic" and to_solver(r) is not None]
    for tool in ("direct", "linopy"):
        rows = sorted((r for r in logic if r["tool"] == tool), key=lambda r: r["n"])
        if rows:
            ax4.loglog([r["n"] for r in rows], [to_solver(r) for r in rows], "o-",
                       label=LABELS.get(tool, tool) + (" (big-M by hand)" if tool == "linopy" else ""))
    ax4.set_xlabel("items (one implication and one disjunction each)")
    ax4.set_ylabel("seconds to solver start")
    ax4.set_title("logic model: build and hand-over")
    for ax in (ax1, ax2, ax3, ax4):
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def _solved(record: dict):
    """Seconds from the road's start to the end of the solver's run (to solver plus the
    solver phase), or None for a run without both (a build-only run, a failure)."""
    solver = record.get("phases", {}).get("solver")
    if "error" in record or record.get("to_solver") is None or solver is None:
        return None
    return record["to_solver"] + solver


def _print_pairs(runs: dict, tools: list, key: str, model: str, n: int) -> None:
    """The ratio of each tool's run to the first tool's run of the same round, round by
    round: interleaved runs share the machine's load, so their ratios vary less than
    either time."""
    first = tools[0]
    for tool in tools[1:]:
        for label, value in ((key, lambda r: r.get(key)), ("solved", _solved)):
            ratios = [f"{value(a) / value(b):.2f}" for a, b in zip(runs[first], runs[tool])
                      if value(a) is not None and value(b)]
            if ratios:
                print(f"pairs {model} {n} {first}/{tool} ({label}): {' '.join(ratios)}", file=sys.stderr,
                      flush=True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", nargs=3, metavar=("TOOL", "MODEL", "N"), help=argparse.SUPPRESS)
    parser.add_argument("--sizes", default="100,300,500,1000")
    parser.add_argument("--quick", action="store_true", help="sizes 30,100 and a short timeout")
    parser.add_argument("--models", default="lp,mip,flow")
    parser.add_argument("--tools", default=",".join(ALL_TOOLS))
    parser.add_argument("--timeout", type=float, default=900.0)
    parser.add_argument("--repeat", type=int, default=1,
                        help="measure each case this many times and keep the run with the median "
                             "time to the solver (the machine's noise is large)")
    parser.add_argument("--mem-limit-gb", type=float, default=14.0,
                        help="address-space cap of each measurement (0: none)")
    parser.add_argument("--json", help="write the records to this file")
    parser.add_argument("--plot", help="write the LP plot (PNG) to this file")
    parser.add_argument("--from-json", help="render the table (and --plot) from saved records")
    parser.add_argument("--build-only", action="store_true",
                        help="direct road and linopy: stop where the solver would start (no solve)")
    parser.add_argument("--malloc-default", action="store_true",
                        help="measured processes keep glibc's allocator defaults")
    args = parser.parse_args(argv)
    # Every measured process runs numpy's OpenBLAS on one thread, as `zarvo` runs itself
    # (no tool here does dense linear algebra): its idle threads spin for about 0.1 s after
    # numpy loads, on the cores a measured road is using right then.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # And with glibc's allocator as `zarvo solve` sets it for itself (one arena, blocks up
    # to 32 MB from the heap, 64 MB kept at its top): the same for every tool, set from
    # each process's start. `--malloc-default` measures them with glibc's defaults.
    if not args.malloc_default:
        from zarvo.zarvo_cli import MALLOC_SETTINGS

        for _parameter, value, name in MALLOC_SETTINGS:
            os.environ.setdefault(name, str(value))
    if args.build_only:
        os.environ["ZARVO_BENCH_BUILD_ONLY"] = "1"
    if args.from_json:
        records = json.loads(Path(args.from_json).read_text())
        print(table(records))
        if args.plot:
            plot(records, Path(args.plot))
        return 0
    if args.worker:
        tool, model, n = args.worker
        worker_main(tool, model, int(n))
        return 0
    sizes = [30, 100] if args.quick else [int(s) for s in args.sizes.split(",")]
    timeout = min(args.timeout, 120.0) if args.quick else args.timeout
    records = []
    for n in sizes:
        for model in args.models.split(","):
            tools = [t for t in args.tools.split(",")
                     if not ((t in PEERS or t in WHOLE) and model != "lp"
                             and not (t == "linopy" and model == "logic"))]
            # Interleaved: each repetition runs every tool once, so that the machine's
            # changing load falls on all of them alike; each tool keeps its median run.
            runs: dict[str, list] = {t: [] for t in tools}
            for _ in range(max(1, args.repeat)):
                for tool in tools:
                    how = measure_whole if tool in WHOLE else measure
                    runs[tool].append(how(tool, model, n, timeout, args.mem_limit_gb))
            for tool in tools:
                key = "whole" if tool in WHOLE else "to_solver"
                done = runs[tool]
                timed = sorted((r for r in done if key in r and "error" not in r), key=lambda r: r[key])
                record = timed[len(timed) // 2] if timed else done[0]
                if len(done) > 1:
                    record["runs"] = len(done)
                    record["all"] = [r.get(key) for r in done]
                    record["all_solved"] = [_solved(r) for r in done]
                records.append(record)
                print(json.dumps(record), file=sys.stderr, flush=True)
            if args.repeat > 1:
                _print_pairs(runs, tools, "whole" if tools[0] in WHOLE else "to_solver", model, n)
    print(table(records))
    if args.json:
        Path(args.json).write_text(json.dumps(records, indent=1) + "\n")
    if args.plot:
        plot(records, Path(args.plot))
    return 0


if __name__ == "__main__":
    sys.exit(main())
