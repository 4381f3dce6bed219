"""Parse time of a .dat file with a million numbers (a benchmark, not a test).

Run: PYTHONPATH=src python bench/bench_dat_parse.py [count]
"""

import random
import sys
import time

from zarvo._native import parse_data


def make_text(count: int) -> str:
    rng = random.Random(7)
    rows = max(1, count // 1000)
    per_row = count // rows
    ints = ", ".join(str(rng.randint(-10**6, 10**6)) for _ in range(per_row))
    floats = ", ".join(repr(rng.uniform(-1e3, 1e3)) for _ in range(per_row))
    lines = ["// generated benchmark data", "cost = ["]
    for r in range(rows):
        lines.append("  [" + (ints if r % 2 else floats) + "],")
    lines[-1] = lines[-1].rstrip(",")
    lines.append("];")
    return "\n".join(lines) + "\n"


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    text = make_text(count)
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        data = parse_data(text)
        best = min(best, time.perf_counter() - start)
    cells = sum(len(row) for row in data["cost"])
    print(f"{cells} numbers, {len(text) / 1e6:.1f} MB of text: best parse time {best * 1000:.1f} ms")


if __name__ == "__main__":
    main()
