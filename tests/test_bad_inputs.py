"""Inputs that once corrupted memory, took the machine's memory, lost a file or ended in a
text without a line: each ends with one clear line on standard error and the command's
status (2 for a missing file, 1 for a failed solve or export), on both back ends, quickly."""

import errno
import json
import os
import resource
import signal
import subprocess
import sys

import pytest

from zarvo import zarvo_cli as cli
from zarvo._entry_common import MAX_INPUT_BYTES

from package_root import PACKAGE_ROOT as SRC

SCRIPT_BLOCK = "dvar float+ x; execute PARAMS { cplex.epgap = 0; } minimize x; subject to { x >= 1; }\n"
HUGE_COEFFICIENT = "dvar float+ x;\nminimize x;\nsubject to { 1e308 * x >= 1; }\n"


# Runs the command line, then adds its peak resident memory in bytes as a last line of
# standard error.
_PEAK = ("import resource, sys; from zarvo.zarvo_cli import run; status = run(); "
         "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, file=sys.stderr); sys.exit(status)")


def zarvo(cwd, *argv, limit_bytes=None, timeout=60, peak=False, file_bytes=None):
    """(status, stdout, stderr) of `python -m zarvo.zarvo_cli argv` in `cwd`, with an
    address-space cap when `limit_bytes` is given; with `peak`, its peak resident memory
    in bytes as a fourth value. With `file_bytes`, no file it writes may grow past that
    size: a write beyond it fails with EFBIG, as a write to a full disk fails."""
    def cap():
        if limit_bytes is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
        if file_bytes is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead of ending the process
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes, file_bytes))

    command = ["-c", _PEAK] if peak else ["-m", "zarvo.zarvo_cli"]
    run = subprocess.run([sys.executable, *command, *argv], cwd=cwd, capture_output=True,
                         text=True, timeout=timeout, env=dict(os.environ, PYTHONPATH=SRC), preexec_fn=cap)
    if not peak:
        return run.returncode, run.stdout, run.stderr
    err, _, last = run.stderr.rstrip("\n").rpartition("\n")
    return run.returncode, run.stdout, err, int(last)


def last_line(err):
    return err.strip().splitlines()[-1]


@pytest.fixture(params=["highs", "gurobi"])
def solver(request):
    if request.param == "gurobi":
        pytest.importorskip("gurobipy")
    return request.param


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nminimize x;\nsubject to { x >= 2; }\n")
    (tmp_path / "empty.mod").write_text("")
    (tmp_path / "sub").mkdir()
    # A sparse file one byte over the limit: no disk space is used.
    with open(tmp_path / "big.dat", "wb") as handle:
        handle.truncate(MAX_INPUT_BYTES + 1)
    return tmp_path


@pytest.mark.parametrize("argv, line", [
    (["sub"], "The input path sub is a folder, not a file"),
    (["/dev/zero"], "The input path /dev/zero is not a regular file or a pipe (a device or a socket)"),
    (["empty.mod"], "The model file empty.mod is empty"),
    (["m.mod", "/dev/zero"], "The input path /dev/zero is not a regular file or a pipe (a device or a socket)"),
    (["m.mod", "sub"], "The input path sub is a folder, not a file"),
    (["m.mod", "big.dat"], f"The input file big.dat has {MAX_INPUT_BYTES + 1} bytes, more than the "
                           f"{MAX_INPUT_BYTES} (1 GiB) that Zarvo reads"),
    (["m.mod", "--out", "py", "--out-file", "sub"], "[Errno 21] cannot write sub: Is a directory"),
])
def test_file_problems_exit_1_with_one_line(folder, solver, argv, line):
    # Refused before anything is read (a device or a file over the limit would take the
    # memory): the failed solve or export's line, under an address-space cap.
    status, out, err = zarvo(folder, "solve", *argv, "--solver", solver, limit_bytes=3 << 30, timeout=20)
    assert (status, out, last_line(err)) == (1, "", "Error during solve/export: " + line)
    assert "[zarvo] Parsing" not in err


def test_a_model_from_a_pipe_is_read(tmp_path):
    # `zarvo solve <(make_model)` hands over a pipe: it is read once, up to the limit.
    done = subprocess.run(["bash", "-c", f"'{sys.executable}' -m zarvo.zarvo_cli solve "
                                         "<(printf 'dvar float+ x;\\nminimize x;\\nsubject to { x >= 2; }\\n')"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=SRC))
    assert done.returncode == 0 and '"objective_value": 2.0' in done.stdout, done.stderr


def test_an_unreadable_model_exits_1(folder):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    (folder / "m.mod").chmod(0)
    status, out, err = zarvo(folder, "solve", "m.mod")
    assert (status, out, err) == (1, "", "Error during solve/export: [Errno 13] Permission denied: 'm.mod'\n")


def test_a_script_block_is_skipped_on_both_back_ends(tmp_path, solver):
    # The parser once read the 'execute' token after the lexer had freed it.
    (tmp_path / "m.mod").write_text(SCRIPT_BLOCK)
    status, out, err = zarvo(tmp_path, "solve", "m.mod", "--solver", solver)
    assert status == 0 and '"objective_value": 1.0' in out
    assert "'execute' block skipped" in err


def test_plain_numbers_for_an_array_of_tuples_name_the_data_line(tmp_path, solver):
    (tmp_path / "m.mod").write_text("tuple P { int a; int b; }\n{string} S = ...;\nP c[S] = ...;\n"
                                    "dvar float+ x[S];\nminimize sum(s in S) c[s].a * x[s];\n")
    (tmp_path / "m.dat").write_text('S = {"u", "v"};\nc = [5, 7];\n')
    status, out, err = zarvo(tmp_path, "solve", "m.mod", "m.dat", "--solver", solver)
    assert (status, out) == (1, "")
    assert last_line(err) == ("Error during solve/export: Semantic Error (Line 2): Data for the array of tuples 'c' "
                              "gives the value 5 where a tuple <...> is expected.")


@pytest.mark.parametrize("model,statuses", [
    (HUGE_COEFFICIENT, {"highs": "ERROR", "gurobi": "A constraint"}),
    # Gurobi reads 1e308 as infinite: without its check it reported OPTIMAL at x = 0
    ("dvar float+ x in 0..10;\nminimize x;\nsubject to { 1e308 * x >= 1; }\n",
     {"highs": "ERROR", "gurobi": "A constraint"}),
    # HiGHS reads the cost as infinite and fixes x at a bound (right here by luck, not in
    # general); Gurobi would report an infinite objective
    ("dvar float+ x in 0..10;\nminimize 1e300 * x;\nsubject to { x >= 1; }\n",
     {"highs": "ERROR", "gurobi": "An objective"}),
    # From 1e15 on Gurobi answers rows wrong: without its check it reported INFEASIBLE,
    # though x = y = 0 meets the row (the optimum is 2 less 1e-18)
    ("dvar float x in 0..1;\ndvar float y in 0..1;\nmaximize x + y;\n"
     "subject to { 1e15 * x + 0.001 * y <= 1e15; }\n", {"highs": "ERROR", "gurobi": "A constraint"}),
], ids=["row", "row, bounded column", "objective", "row from 1e15"])
def test_a_coefficient_the_solver_cannot_take_is_a_failed_solve(tmp_path, solver, model, statuses):
    # Never INFEASIBLE, never OPTIMAL off the model: HiGHS's record says ERROR (printed with
    # status 0), the Gurobi script ends the solve with one line in words (status 1).
    (tmp_path / "m.mod").write_text(model)
    status, out, err = zarvo(tmp_path, "solve", "m.mod", "--solver", solver)
    expected = statuses[solver]
    if solver == "gurobi":
        assert (status, out) == (1, "")
        assert last_line(err).startswith(f"Error during solve/export: {expected} coefficient of magnitude ")
        assert "is too large to solve" in last_line(err)
        return
    assert f'"status": "{expected}"' in out
    assert status == 0


@pytest.mark.parametrize("out", ["json", "py", "lp"])
def test_a_failed_write_keeps_the_earlier_file(tmp_path, monkeypatch, capsys, out):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nminimize x;\nsubject to { x >= 2; }\n")
    target = tmp_path / f"r.{out}"
    target.write_text("the earlier result")
    real_replace = os.replace

    def full_disk(source, destination):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "replace", full_disk)
    monkeypatch.chdir(tmp_path)
    status = cli.main(["solve", "m.mod", "--out", out, "--out-file", target.name])
    monkeypatch.setattr(os, "replace", real_replace)
    err = capsys.readouterr().err
    assert status == 1
    assert last_line(err) == f"Error during solve/export: [Errno 28] cannot write {target.name}: No space left on device"
    assert target.read_text() == "the earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.mod", target.name]


@pytest.mark.parametrize("out", ["lp", "mps", "py"])
def test_a_failed_write_names_the_output_file(tmp_path, out):
    # The output is written to a temporary file beside the target; a write that fails there
    # names the target, on every road.
    (tmp_path / "m.mod").write_text("range R = 1..10;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
                                    "subject to { forall(i in R) x[i] >= i; }\n")
    status, out_text, err = zarvo(tmp_path, "solve", "m.mod", "--out", out, "--out-file", f"r.{out}",
                                  file_bytes=200)
    assert (status, out_text) == (1, "")
    assert last_line(err) == f"Error during solve/export: [Errno 27] cannot write r.{out}: File too large"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.mod"]


# A model of 2 x 300 x 300 (180,000 columns): HiGHS's presolve calls it "infeasible or
# unbounded", and the primal simplex run that decides it needs more memory than the cap leaves.
# HiGHS then ends its run in an error with its model's arrays emptied; a second run of that
# object crashed the process (signal 11).
SHORT_OF_MEMORY = ("range R = 1..300; dvar float x[R][R]; dvar float y[R][R];\n"
                   "minimize sum(i in R, j in R) (x[i][j] - y[i][j]);\n"
                   "subject to { forall(i in R, j in R) x[i][j] + y[j][i] >= -1;\n"
                   "  forall(i in R, j in R) x[i][j] - y[i][j] <= i; }\n")


def test_a_solve_that_runs_out_of_memory_ends_in_words(tmp_path):
    (tmp_path / "m.mod").write_text(SHORT_OF_MEMORY)
    status, out, err = zarvo(tmp_path, "solve", "m.mod", limit_bytes=450 << 20, timeout=120)
    assert "std::bad_alloc" in err  # the cap was reached inside HiGHS
    assert status == 0, err[-2000:]  # the record is printed, as for any failed solve
    record = json.loads(out)
    assert record["status"] == "ERROR" and record["objective_value"] is None
    assert record["message"] in (
        "The solver ran out of memory. (HiGHS Status 4: model_status is Solve error; primal_status is None: the run "
        "ended in an error that left HiGHS's model failing its own validation)",
        "The solver ran out of memory. (HiGHS Status 18: model_status is Memory limit reached; "
        "primal_status is None)")
    assert last_line(err) == f"Optimization failed: {record['message']}"


# Runs a script that `zarvo solve --out py` wrote as the compiler core runs it, and prints its
# results record as JSON.
_RUN_SCRIPT = ("import json, sys; results = {}; "
               "exec(compile(open(sys.argv[1]).read(), sys.argv[1], 'exec'), "
               "{'__name__': '__zarvo_script__', 'results_container': results}); "
               "print(json.dumps(results['scipy_output']))")


def test_the_script_of_a_model_too_large_for_memory_ends_in_words(tmp_path):
    (tmp_path / "m.mod").write_text(SHORT_OF_MEMORY)
    assert zarvo(tmp_path, "solve", "m.mod", "--out", "py", "--out-file", "m.py")[0] == 0
    # One BLAS thread: the buffers of one per core would take the cap before the solve.
    run = subprocess.run([sys.executable, "-c", _RUN_SCRIPT, "m.py"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (500 << 20, 500 << 20)))
    assert run.returncode == 0, run.stderr[-2000:]
    record = json.loads(run.stdout.splitlines()[-1])
    assert record["status"] == "ERROR" and record["objective_value"] is None
    # HiGHS's memory limit, or the allocation that failed, in words.
    assert record["message"] in ("The solver ran out of memory. (HiGHS Status 18: Memory limit reached)",
                                 "The solver ran out of memory (std::bad_alloc)."), record


# A model of 2 x 400 x 400 columns that reaches HiGHS's memory limit under a 450 MiB cap (the
# solver ends with its status "Memory limit reached", or the allocation that fails is raised as
# std::bad_alloc): each road says that the solver ran out of memory.
MEMORY_LIMIT = ("range R = 1..400; dvar float x[R][R]; dvar float y[R][R];\n"
                "minimize sum(i in R, j in R) (x[i][j] - y[i][j]);\n"
                "subject to { forall(i in R, j in R) x[i][j] + y[j][i] >= 1;\n"
                "  forall(i in R, j in R) x[i][j] - y[i][j] <= i; }\n")


@pytest.mark.parametrize("road", ["solve", "script"])
def test_a_solve_at_the_memory_limit_says_so(tmp_path, road):
    (tmp_path / "m.mod").write_text(MEMORY_LIMIT)
    cap = 450 << 20
    if road == "solve":
        status, out, err = zarvo(tmp_path, "solve", "m.mod", limit_bytes=cap, timeout=120)
        assert status == 0, err[-2000:]
        record = json.loads(out)
    else:
        assert zarvo(tmp_path, "solve", "m.mod", "--out", "py", "--out-file", "m.py")[0] == 0
        run = subprocess.run([sys.executable, "-c", _RUN_SCRIPT, "m.py"], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
        assert run.returncode == 0, run.stderr[-2000:]
        record = json.loads(run.stdout.splitlines()[-1])
    assert record["status"] == "ERROR" and record["objective_value"] is None
    assert record["message"].startswith("The solver ran out of memory"), record
    assert "not recognized" not in record["message"] and record["message"] != "std::bad_alloc"


# Models whose size the model or its data fixes, refused before they are built, under a
# 3 GiB address-space cap (the guard takes the lower of the cap and three quarters of the
# memory the machine has available). A sparse column takes at least 176 bytes, a gurobipy column 512, a row 320.
CAP = 3 << 30
BEYOND = "more than the 3.0 GiB of memory that this process can use."
PRODUCTION = ("range Periods = ...;\nfloat demand[Periods] = ...;\ndvar float+ x[Periods];\n"
              "minimize sum(t in Periods) demand[t] * x[t];\n")


@pytest.mark.parametrize("model, data, lines", [
    ("dvar float+ x[1..100000000];\nminimize x[1];\n", None, {
        "highs": "Decision variable 'x' asks for 100000000 columns, which need at least 16.4 GiB, " + BEYOND,
        "gurobi": "Decision variable 'x' asks for 100000000 columns, which need at least 47.7 GiB, " + BEYOND}),
    ("range R = 1..2147483647;\ndvar float+ x[R];\nminimize x[1];\n", None, {
        "highs": "Decision variable 'x' asks for 2147483647 columns, which need at least 352.0 GiB, " + BEYOND,
        "gurobi": "Decision variable 'x' asks for 2147483647 columns, which need at least 1024.0 GiB, " + BEYOND}),
    # The data sizes the range far beyond its array: the lengths are compared first (the
    # Gurobi back end takes no range from the data).
    (PRODUCTION, "Periods = 1..400000000;\ndemand = [40, 70, 90, 30];\n", {
        "highs": "Parameter 'demand' has 4 items but declared range 'Periods' expects 400000000.",
        "gurobi": "Range 'Periods' declared as external. Ranges must be defined in the model with explicit bounds"}),
    # A forall whose index leaves its array's range stops at the first member outside it.
    ("range R = 1..4;\nfloat c[R] = [1, 2, 3, 4];\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
     "subject to { forall(i in 1..1000000) x[1] >= c[i]; }\n", None, {
         "highs": "Parameter or variable 'c' with indices [5] not found in environment.",
         "gurobi": "No value is given for c[5]: the index is outside the data or the declared range of 'c'."}),
    # A row a member: the rows are sized before they are built.
    ("dvar float+ x[1..3];\nminimize x[1];\nsubject to { forall(i in 1..300000000) x[1] + x[2] >= i; }\n", None,
     dict.fromkeys(["highs", "gurobi"], "The forall over (i in 1..300000000) has 300000000 members, whose rows "
                                        "need at least 89.4 GiB, " + BEYOND)),
])
def test_a_model_too_large_for_memory_ends_at_once(tmp_path, solver, model, data, lines):
    (tmp_path / "m.mod").write_text(model)
    argv = ["solve", "m.mod", "--solver", solver]
    if data:
        (tmp_path / "m.dat").write_text(data)
        argv.insert(2, "m.dat")
    status, out, err = zarvo(tmp_path, *argv, limit_bytes=CAP, timeout=30)
    assert (status, out) == (1, "")
    assert last_line(err).startswith("Error during solve/export: Semantic Error")
    assert lines[solver] in last_line(err)


# Loops and sums over long ranges keep none of their members where they solve: under a
# 1 GiB address-space cap, far below a list of their members, each solves to its optimum
# on every road (the scripts that --out py writes are run on their own, under the cap
# too). Where gurobipy keeps a term a member, the Gurobi back end refuses the sum in words
# before it writes its script.
WALK_CAP = 1 << 30
WALK_PEAK = 400 << 20
LONG = 50_000_000
# The Gurobi script runs the loops (the sparse back end walks them while it builds).
LOOP_ROADS = [("highs", "solve"), ("gurobi", "solve"), ("gurobi", "py")]
LONG_WALKS = [
    # itertools.product over the ranges would list all of the long one before its first
    # pass, though the empty one gives it none.
    ("forall behind an empty range",
     "dvar float+ x[1..2];\nminimize x[1] + x[2];\n"
     "subject to { x[2] >= 1; forall(i in 1..0, j in 1..3000000000) x[1] >= 1; }\n", 1.0, LOOP_ROADS),
    ("forall of three ranges, the middle one empty",
     "dvar float+ x[1..2];\nminimize x[1] + x[2];\n"
     "subject to { x[2] >= 1; forall(i in 1..2, j in 2..1, k in 1..3000000000) x[1] >= k; }\n", 1.0,
     LOOP_ROADS),
    # The filter keeps two members of thirty million (the sparse back end's walk of a
    # filter that keeps few members is tested in test_size_limits.py).
    ("filtered forall over a long range",
     "dvar float+ x[1..2];\nminimize x[1];\nsubject to { forall(i in 1..1, j in 1..30000000: j <= 2) x[1] >= j; }\n",
     2.0, [("gurobi", "solve"), ("gurobi", "py")]),
    # The objective's sum adds a coefficient to its column, member by member.
    ("objective sum over a long range",
     f"dvar float+ x[1..3];\nminimize sum(i in 1..{LONG}) x[2];\nsubject to {{ x[2] >= 1; }}\n", float(LONG),
     [("highs", "solve"), ("highs", "py"), ("highs", "lp")]),
]

# Runs a script written by --out py on its own, under the cap; prints its objective.
_SCRIPT_RUNNER = ("import json, resource, runpy, sys; "
                  f"resource.setrlimit(resource.RLIMIT_AS, ({WALK_CAP}, {WALK_CAP})); "
                  "results = runpy.run_path(sys.argv[1])['results_container']; "
                  "print(json.dumps([r['objective_value'] for r in results.values()]))")


@pytest.mark.parametrize("key, model, optimum, road", [
    (key, model, optimum, road) for key, model, optimum, roads in LONG_WALKS for road in roads],
    ids=[f"{key}-{solver}-{out}" for key, _, _, roads in LONG_WALKS for solver, out in roads])
def test_a_long_loop_or_sum_keeps_none_of_its_members(tmp_path, key, model, optimum, road):
    solver, out = road
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    (tmp_path / "m.mod").write_text(model)
    argv = ["solve", "m.mod", "--solver", solver]
    if out != "solve":
        argv += ["--out", out, "--out-file", "m." + out]
    status, stdout, err, peak = zarvo(tmp_path, *argv, limit_bytes=WALK_CAP, timeout=120, peak=True)
    assert status == 0, err[-2000:]
    # A list of the members would take more than a GiB; the roads take a fraction of it
    # (under the cap, a list that could not grow would also end in a slower walk).
    assert peak < WALK_PEAK
    if out == "solve":
        assert json.loads(stdout)["objective_value"] == pytest.approx(optimum)
    elif out == "lp":
        assert f"obj: +{optimum:g} x_2\n" in (tmp_path / "m.lp").read_text()
    else:
        run = subprocess.run([sys.executable, "-c", _SCRIPT_RUNNER, "m.py"], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, PYTHONPATH=SRC))
        assert run.returncode == 0, run.stderr[-2000:]
        assert json.loads(run.stdout.splitlines()[-1]) == [pytest.approx(optimum)]


@pytest.mark.parametrize("out", [[], ["--out", "py"]], ids=["solve", "script"])
@pytest.mark.parametrize("model, line", [
    # About 110 bytes a term in a row, 27 in the objective.
    (f"dvar float+ x[1..3];\nminimize x[1];\nsubject to {{ x[2] >= 1; x[1] >= sum(i in 1..{LONG}) x[2]; }}\n",
     f"Semantic Error (Line 3): The sum over (i in 1..{LONG}) has {LONG} members, whose terms need at least "
     "4.5 GiB, more than the 1.0 GiB of memory that this process can use."),
    (f"dvar float+ x[1..3];\nminimize sum(i in 1..{LONG}) x[2];\nsubject to {{ x[2] >= 1; }}\n",
     f"Semantic Error (Line 2): The sum over (i in 1..{LONG}) has {LONG} members, whose terms need at least "
     "1.1 GiB, more than the 1.0 GiB of memory that this process can use."),
], ids=["row", "objective"])
def test_a_gurobi_sum_whose_terms_cannot_fit_is_refused_in_words(tmp_path, gurobipy, out, model, line):
    (tmp_path / "m.mod").write_text(model)
    status, stdout, err = zarvo(tmp_path, "solve", "m.mod", "--solver", "gurobi", *out, limit_bytes=WALK_CAP,
                                timeout=60)
    assert (status, stdout) == (1, "")
    assert last_line(err) == "Error during solve/export: " + line
