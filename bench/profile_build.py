"""Runs one build_problem() of a bench model, for a profiler to watch.

  PYTHONPATH=src py-spy record --native -r 100 -f raw -o build.txt -- \
      python bench/profile_build.py lp 500
  python bench/profile_build.py --summary build.txt      # inclusive and self shares
"""

from __future__ import annotations

import collections
import re
import sys
from pathlib import Path


def summary(path: str, top: int = 40) -> None:
    inclusive: collections.Counter = collections.Counter()
    own: collections.Counter = collections.Counter()
    total = 0
    for line in open(path, encoding="utf-8"):
        stack, _, count = line.rstrip().rpartition(" ")
        n = int(count)
        total += n
        frames = [re.sub(r"\s*\(.*?\)$", "", f) for f in stack.split(";")]
        for frame in set(frames):
            inclusive[frame] += n
        own[frames[-1]] += n
    print(f"{total} samples\n--- inclusive")
    for frame, n in inclusive.most_common(top):
        if not frame.startswith("0x"):
            print(f"{100 * n / total:5.1f}% {frame[:140]}")
    print("--- self")
    for frame, n in own.most_common(top // 2):
        print(f"{100 * n / total:5.1f}% {frame[:140]}")


def main() -> None:
    if sys.argv[1] == "--summary":
        summary(sys.argv[2])
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from models import model_and_data
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    model_text, data_text = model_and_data(sys.argv[1], int(sys.argv[2]))
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast)
    problem = SciPyCSCCodeGenerator(ast, data).build_problem(script_text=False)
    print(problem)


if __name__ == "__main__":
    main()
