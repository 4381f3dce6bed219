"""Ctrl-C: a long build or solve stops with one line on standard error and status 130.

The build runs in native code and HiGHS runs without the GIL: neither would let Python's
signal handler run before it ends on its own. The wait here is generous and bounded; how
fast the stop comes is measured by hand, not asserted.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zarvo.zarvo_core import parse_model_and_data
from zarvo.sparse_backend import SciPyCSCCodeGenerator

from hard_mip import write_market_split
from package_root import PACKAGE_ROOT as SRC

# Four million columns and rows: a build of many seconds on any machine.
LONG_BUILD = """
    range R = 1..2000;
    dvar float+ x[R][R];
    minimize sum(i in R, j in R) x[i][j];
    subject to {
      forall(i in R, j in R) x[i][j] >= i + j;
    }
"""


def _default_sigint():
    # A child started from a shell job with Ctrl-C ignored would inherit that; the test
    # gives the child the ordinary disposition, which Python then takes over.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _interrupt_on(command, cwd, ready_line, *, watch="stderr", settle=0.5, env=None):
    """Runs `command` until the stream `watch` shows `ready_line` (None: from the start), waits
    `settle` seconds, then sends SIGINT; returns (status, stdout, stderr) with what was read of
    the watched stream before it."""
    proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **(env or {})), preexec_fn=_default_sigint)
    seen = []
    try:
        for line in getattr(proc, watch) if ready_line is not None else ():
            seen.append(line)
            if ready_line in line:
                break
        time.sleep(settle)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if watch == "stderr":
        err = "".join(seen) + err
    else:
        out = "".join(seen) + out
    return proc.returncode, out, err


def _interrupt_when(argv, cwd, ready_line, settle=0.5):
    """`zarvo argv` interrupted once standard error shows `ready_line`: (status, stdout, stderr lines)."""
    status, out, err = _interrupt_on([sys.executable, "-m", "zarvo.zarvo_cli", *argv], cwd, ready_line,
                                     settle=settle, env={"PYTHONPATH": SRC})
    return status, out, err.splitlines()


def test_ctrl_c_during_a_long_build_ends_with_one_line_and_status_130(tmp_path):
    (tmp_path / "m.mod").write_text(textwrap.dedent(LONG_BUILD))
    status, out, err = _interrupt_when(["solve", "m.mod"], tmp_path, "Building the problem")
    assert (status, out) == (130, "")
    assert err[-1] == "Interrupted."
    assert "Traceback" not in "\n".join(err)
    assert not any("Built the problem" in line for line in err)


@pytest.mark.parametrize("solver_args, ready_line", [
    ([], "Solving with HiGHS"),
    (["--solver", "gurobi"], "Optimize a model with"),
], ids=["highs", "gurobi"])
def test_ctrl_c_during_a_long_solve_stops_the_solver(tmp_path, solver_args, ready_line):
    # A market split (tests/hard_mip.py) keeps the solver busy far longer than the wait below.
    write_market_split(tmp_path)
    if solver_args:
        pytest.importorskip("gurobipy")
    status, out, err = _interrupt_when(["solve", "m.mod", "m.dat", *solver_args], tmp_path, ready_line, settle=1.0)
    assert (status, out) == (130, "")
    assert err[-1] == "Interrupted."
    assert "Traceback" not in "\n".join(err)


def test_a_signal_handler_runs_inside_the_native_build():
    # In-process: the native loops run Python's signal handlers as they go, so what a
    # handler raises ends the build at once; the next build is untouched by it.
    ast, data = parse_model_and_data(textwrap.dedent("""
        range R = 1..600;
        dvar float+ x[R][R];
        minimize sum(i in R, j in R) x[i][j];
        subject to {
          forall(i in R, j in R) x[i][j] >= 1;
        }
    """), None)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    builds = []
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(Stop):
            while True:
                SciPyCSCCodeGenerator(ast, data).build_problem(script_text=False)
                builds.append(1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert builds == []  # the first build was stopped inside, not after it
    problem = SciPyCSCCodeGenerator(ast, data).build_problem(script_text=False)
    assert len(problem.var_names) == 360000


# Loops that walk a long range by its ends, with no row to report progress: each is
# stopped from inside by the signal handler. In a child with a capped address space, so
# that a walk that lists its members fails there rather than here.
LONG_WALKS = {
    # (a filter that compares i itself with data narrows the range at once: i * i is walked)
    "forall whose filter keeps no member":
        "dvar float+ x;\nminimize x;\nsubject to { x >= 1; forall(i in 1..2000000000: i * i < 0) x >= i; }\n",
    "forall whose inner range reads the outer iterator":
        "dvar float+ x;\nminimize x;\nsubject to { x >= 1; forall(i in 1..2, j in i..2000000000: j < 0) x >= j; }\n",
    "sum in a constraint":
        "dvar float+ x[1..2];\nminimize x[1];\nsubject to { x[1] >= sum(i in 1..2000000000) x[2]; }\n",
    "sum of data": "float c = sum(i in 1..2000000000) i;\ndvar float+ x;\nminimize x;\nsubject to { x >= c; }\n",
}

_STOP_RUNNER = textwrap.dedent("""
    import json, resource, signal, sys
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    from zarvo.zarvo_core import parse_model_and_data
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    from zarvo.gurobi_backend import GurobiCodeGenerator

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    signal.signal(signal.SIGALRM, handler)
    out = {}
    for key, model in json.load(sys.stdin).items():
        for road in ("highs", "gurobi"):
            ast, data = parse_model_and_data(model, None)
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            try:
                if road == "highs":
                    SciPyCSCCodeGenerator(ast, data).build_problem(script_text=False)
                else:
                    GurobiCodeGenerator(ast, data).generate_code()
                out[road + " " + key] = "built"
            except Stop:
                out[road + " " + key] = "stopped"
            except Exception as error:
                out[road + " " + key] = type(error).__name__ + ": " + str(error)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps(out))
""")


def test_a_long_walk_over_a_range_stops_from_inside():
    import json
    done = subprocess.run([sys.executable, "-c", _STOP_RUNNER], input=json.dumps(LONG_WALKS), capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=SRC))
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout)
    assert {key: outcome["highs " + key] for key in LONG_WALKS} == dict.fromkeys(LONG_WALKS, "stopped")
    # The Gurobi back end writes its script at once, except where it works out a sum of data.
    assert outcome["gurobi sum of data"] == "stopped"


# A market split with its sizes in the data: five equality knapsacks over forty binaries, each
# right side half its row's sum, which no choice of the binaries meets exactly.
MARKET_SPLIT = """
    int m = ...;
    int n = ...;
    int a[1..m][1..n] = ...;
    int b[1..m] = ...;
    dvar boolean x[1..n];
    dvar float+ sp[1..m];
    dvar float+ sm[1..m];
    minimize sum(i in 1..m) (sp[i] + sm[i]);
    subject to {
      forall(i in 1..m) sum(j in 1..n) a[i][j] * x[j] + sp[i] - sm[i] == b[i];
    }
"""


def _write_five_row_market_split(directory):
    import random

    rng = random.Random(20240611)
    rows, columns = 5, 40
    a = [[rng.randrange(100) for _ in range(columns)] for _ in range(rows)]
    (directory / "m.mod").write_text(textwrap.dedent(MARKET_SPLIT))
    (directory / "m.dat").write_text(
        f"m = {rows};\nn = {columns};\na = [{', '.join('[' + ', '.join(map(str, r)) + ']' for r in a)}];\n"
        f"b = [{', '.join(str(sum(r) // 2) for r in a)}];\n")


def _interrupt_script_when(script, cwd, ready_line, settle=1.0):
    """The written script run as a program of its own, interrupted once standard output shows
    `ready_line`: (status, stderr lines)."""
    status, _out, err = _interrupt_on([sys.executable, str(script)], cwd, ready_line, watch="stdout",
                                      settle=settle, env={"PYTHONUNBUFFERED": "1"})
    return status, err.splitlines()


@pytest.mark.parametrize("road", ["highs", "highs-script"])
def test_ctrl_c_during_a_long_highs_mip_ends_it(tmp_path, road):
    # SciPy's HiGHS, which the written script runs, holds Ctrl-C until its solve ends: the
    # branch and bound of this model would run on for minutes.
    _write_five_row_market_split(tmp_path)
    if road == "highs":
        status, out, err = _interrupt_when(["solve", "m.mod", "m.dat"], tmp_path, "Solving with HiGHS", settle=1.0)
        assert out == ""
    else:
        written = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", "m.mod", "m.dat", "--out", "py",
                                  "--out-file", "s.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                                 env=dict(os.environ, PYTHONPATH=SRC))
        assert written.returncode == 0, written.stderr
        status, err = _interrupt_script_when(tmp_path / "s.py", tmp_path, "Zarvo/SciPy-HiGHS: variables=")
    assert status == 130
    assert err[-1] == "Interrupted."
    assert "Traceback" not in "\n".join(err)


_GUROBI_WRITE_RUNNER = textwrap.dedent("""
    import signal, sys
    from zarvo.zarvo_core import parse_model_and_data
    from zarvo.gurobi_backend import GurobiCodeGenerator

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    ast, data = parse_model_and_data(sys.stdin.read(), None)
    generator = GurobiCodeGenerator(ast, data)
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    try:
        generator.generate_code()
        print("written")
    except Stop:
        # Stopped inside the write, the script's lines stop before its last one.
        last = generator.gurobi_code_lines[-1]
        print("stopped after the write" if last == "results_container['gurobi_output'] = results" else "stopped")
""")


# Four million members written out several times: a write of seconds.
_LONG_GUROBI_WRITE = ("{int} S = {i | i in 1..4000000};\ndvar float+ x[1..2];\nminimize x[1];\n"
                      "subject to { x[1] >= sum(i in S: i <= 2) x[2]; }\n")


def test_a_signal_handler_runs_inside_the_gurobi_script_write():
    done = subprocess.run([sys.executable, "-c", _GUROBI_WRITE_RUNNER], input=_LONG_GUROBI_WRITE,
                          capture_output=True, text=True, timeout=300, env=dict(os.environ, PYTHONPATH=SRC))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["stopped"]


def test_ctrl_c_during_the_gurobi_script_write_leaves_no_file(tmp_path):
    (tmp_path / "m.mod").write_text(_LONG_GUROBI_WRITE)
    status, out, err = _interrupt_when(["solve", "m.mod", "--solver", "gurobi", "--out", "py", "--out-file", "g.py"],
                                       tmp_path, None, settle=2.0)
    assert (status, out) == (130, "")
    assert err[-1] == "Interrupted."
    assert sorted(path.name for path in tmp_path.iterdir()) == ["m.mod"]
