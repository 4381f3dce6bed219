"""The LP and MPS files that `zarvo solve --out lp|mps` writes, and HiGHS's reading of them."""

from __future__ import annotations

import contextlib
import io

import highspy

from zarvo import zarvo_cli
from model_files import model_files


def written_files(tmp_path, model, data=""):
    """{"lp": path, "mps": path} of the files the command line writes for the model."""
    mod, dat = model_files(tmp_path, model, data)
    paths = {}
    for suffix in ("lp", "mps"):
        paths[suffix] = tmp_path / f"m.{suffix}"
        argv = ["solve", mod, *([dat] if dat else []), "--out", suffix, "--out-file", str(paths[suffix])]
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            assert zarvo_cli.main(argv) == 0
    return paths


def highs_reads(path):
    """(model status, objective) of the file as HiGHS reads and solves it."""
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    assert highs.readModel(str(path)) == highspy.HighsStatus.kOk
    highs.run()
    return highs.modelStatusToString(highs.getModelStatus()), highs.getInfo().objective_function_value
