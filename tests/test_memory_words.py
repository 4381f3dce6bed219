"""Memory that runs out ends a run with one line in words, on the HiGHS script road too.

Each run is a child process whose address space is capped (the command with `--out py`, or
the script it writes run as a program of its own). Where a cap falls in a run depends on the
machine: each cap must end either in the run's own result or in one line that says that
memory ran out, never in an empty message, a traceback or another error.
"""

import os
import resource
import subprocess
import sys
import textwrap

import pytest

from package_root import PACKAGE_ROOT as SRC

# 320,000 columns and rows: a script of about 30 MB.
MODEL = textwrap.dedent("""
    range R = 1..400;
    dvar float x[R][R];
    dvar float y[R][R];
    minimize sum(i in R, j in R) (x[i][j] - y[i][j]);
    subject to {
      forall(i in R, j in R) x[i][j] + y[j][i] >= 1;
      forall(i in R, j in R) x[i][j] - y[i][j] <= i;
    }
""")

SCRIPT_OUT_OF_MEMORY = ("Error: the script ran out of memory: the problem needs more memory than this process "
                        "may use.")


def _capped(megabytes):
    def cap():
        limit = megabytes << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return cap


def _environment(**extra):
    env = {key: value for key, value in os.environ.items() if key != "OPENBLAS_NUM_THREADS"}
    env.update(extra)
    return env


def test_the_script_write_ends_in_words_when_memory_runs_out(tmp_path):
    (tmp_path / "m.mod").write_text(MODEL)
    words = []
    for megabytes in (250, 300, 340, 360):
        done = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", "m.mod", "--out", "py",
                               "--out-file", "s.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                              env=_environment(PYTHONPATH=SRC), preexec_fn=_capped(megabytes))
        if done.returncode == 0:
            assert (tmp_path / "s.py").stat().st_size > 0
            continue
        assert done.returncode == 1, done.stderr[-2000:]
        lines = done.stderr.splitlines()
        assert len(lines) == 1, done.stderr[-2000:]
        assert lines[0].startswith("Error during solve/export: Not enough memory to "), lines
        words.append(megabytes)
    assert words, "no cap ran out of memory: the caps are too generous for this machine"


@pytest.fixture(scope="module")
def script(tmp_path_factory):
    folder = tmp_path_factory.mktemp("script")
    (folder / "m.mod").write_text(MODEL)
    done = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", "m.mod", "--out", "py", "--out-file",
                           "s.py"], cwd=folder, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=SRC))
    assert done.returncode == 0, done.stderr[-2000:]
    return folder / "s.py"


# (cap in MB, where the memory runs out): below what numpy and SciPy need to load, and
# within the script's lists of the problem.
@pytest.mark.parametrize("megabytes", [300, 400], ids=["loading scipy", "building the problem"])
def test_the_script_ends_in_words_when_memory_runs_out(script, megabytes):
    done = subprocess.run([sys.executable, str(script)], cwd=script.parent, capture_output=True, text=True,
                          timeout=300, env=_environment(), preexec_fn=_capped(megabytes))
    assert (done.returncode, done.stderr.splitlines()) == (1, [SCRIPT_OUT_OF_MEMORY])


_RUN_AS = textwrap.dedent("""
    import os, runpy, sys
    runpy.run_path(sys.argv[1], run_name=sys.argv[2])
    print(os.environ.get("OPENBLAS_NUM_THREADS"))
""")


# (how the script runs, OPENBLAS_NUM_THREADS before it, after it)
@pytest.mark.parametrize("run_name, before, after", [
    ("__main__", None, "1"),
    ("__main__", "3", "3"),                    # the user's own setting stands
    ("__zarvo_script__", None, "None"),        # inside another program: its environment is its own
])
def test_the_script_keeps_openblas_to_one_thread_as_a_program(tmp_path, run_name, before, after):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nminimize x;\nsubject to { x >= 2; }\n")
    done = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", "m.mod", "--out", "py", "--out-file",
                           "s.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=SRC))
    assert done.returncode == 0, done.stderr
    env = _environment(**({"OPENBLAS_NUM_THREADS": before} if before else {}))
    ran = subprocess.run([sys.executable, "-c", _RUN_AS, "s.py", run_name], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120, env=env)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines()[-1] == after
