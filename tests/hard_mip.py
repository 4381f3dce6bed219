"""A small MIP that keeps a solver busy far longer than any test waits: a market split, four
equality knapsacks over a few dozen binaries (within Gurobi's size-limited licence), that
no choice of the binaries meets exactly, so that branch and bound has to prove the least
miss over a vast tree."""

from __future__ import annotations

import random
import textwrap
from pathlib import Path

MARKET_SPLIT_MODEL = textwrap.dedent("""
    range I = 1..4;
    range J = 1..%d;
    int a[I][J] = ...;
    int b[I] = ...;
    dvar boolean x[J];
    dvar float+ up[I];
    dvar float+ down[I];
    minimize sum(i in I) (up[i] + down[i]);
    subject to {
      forall(i in I) sum(j in J) a[i][j] * x[j] + up[i] - down[i] == b[i];
    }
""")


def write_market_split(directory: Path, columns: int = 40, seed: int = 7) -> tuple[Path, Path]:
    """Writes the model over `columns` binaries and its data drawn from `seed` as m.mod and
    m.dat in `directory`; their paths."""
    rng = random.Random(seed)
    a = [[rng.randrange(100) for _ in range(columns)] for _ in range(4)]
    rows = ", ".join("[" + ", ".join(map(str, r)) + "]" for r in a)
    model, data = directory / "m.mod", directory / "m.dat"
    model.write_text(MARKET_SPLIT_MODEL % columns)
    data.write_text(f"a = [{rows}];\nb = [{', '.join(str(sum(r) // 2) for r in a)}];\n")
    return model, data
