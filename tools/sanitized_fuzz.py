"""Runs the parser and both back ends of the sanitized extension over the examples and
over token-level mutations of a small corpus, with a fixed seed and a time budget.

Run through tools/sanitized_check.sh, which builds the extension with AddressSanitizer
and UBSan and preloads the ASan runtime. A sanitizer report aborts the process (the
build stops at the first one), so a run that ends with status 0 saw none. Errors that
the compiler raises on a bad input (Python exceptions) are the expected outcome of most
mutants and are only counted.

    python tools/sanitized_fuzz.py [--seconds 90] [--seed 41]
"""

import argparse
import pathlib
import random
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sanitized_native  # noqa: E402,F401  (before anything else of zarvo)

from zarvo import zarvo_core  # noqa: E402
from zarvo.gurobi_backend import GurobiCodeGenerator  # noqa: E402
from zarvo.sparse_backend import SciPyCSCCodeGenerator  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A range declared from the data (`range T = ...;`), which the Gurobi back end refuses.
DATA_RANGE = re.compile(r"\brange\s+\w+\s*=\s*\.\.\.")

# Small models of constructs the examples do not show: logic, tuples, sets, script
# blocks, piecewise-free nonlinear refusals, labels and data-computed arrays.
CORPUS = [
    ("dvar float+ x; execute PARAMS { cplex.epgap = 0; } minimize x; subject to { x >= 1; }", ""),
    ("range I = 1..3; dvar boolean b[I]; dvar int y in 0..5;\n"
     "maximize sum(i in I) i * b[i] + y;\n"
     "subject to { ct: sum(i in I) b[i] <= 2; (b[1] == 1) => (y <= 2); b[2] + b[3] >= 1 || y >= 4;\n"
     "  forall(i in I: i != 2) b[i] <= y; sum(i in I) (b[i] == 1) >= 1; }", ""),
    ("tuple P { int a; float c; } {P} S = ...; float w[S] = ...; dvar float+ x[S] in 0..10;\n"
     "minimize sum(p in S) w[p] * x[p];\n"
     "subject to { forall(p in S) x[p] >= p.a; sum(p in S: p.c > 1) x[p] <= 100; }",
     "S = {<1, 2.5>, <2, 0.5>, <3, 1.5>};\nw = [1, 2, 3];"),
    ("{string} Names = ...; int cap[Names] = ...; dvar int x[Names] in 0..20;\n"
     "int total = sum(n in Names) cap[n];\n"
     "maximize sum(n in Names) x[n];\n"
     "subject to { forall(n in Names) x[n] <= cap[n]; sum(n in Names) x[n] <= total - 1;\n"
     "  x[\"a\"] != x[\"b\"]; x[\"a\"] - 3 <= 2 || x[\"b\"] >= 9; }",
     "Names = {\"a\", \"b\", \"c\"};\ncap = [4, 7, 9];"),
    ("int n = 4; range R = 1..n; float m[R][R] = [[1,2,3,4],[2,3,4,5],[3,4,5,6],[4,5,6,7]];\n"
     "dvar float x[R] in -5..5; dexpr float e = sum(i in R, j in R: i < j) m[i][j] * x[i];\n"
     "minimize e; constraint c[R];\n"
     "subject to { forall(i in R) c[i] = x[i] >= -i; forall(i in R, j in R: i + 1 == j) x[i] - x[j] <= 1;\n"
     "  !(x[1] >= 3); x[2] == 1 => x[3] >= 2; }", ""),
]

WORDS = ["forall", "sum", "in", "range", "dvar", "int", "float", "float+", "int+", "boolean", "tuple",
         "minimize", "maximize", "subject", "to", "execute", "main", "{", "}", "[", "]", "(", ")", ";",
         ",", ":", "..", "=", "==", "!=", "<=", ">=", "<", ">", "=>", "&&", "||", "!", "+", "-", "*",
         "/", "div", "mod", "abs", "0", "1", "2", "3", "-1", "10", "2.5", "1e308", "-1e308",
         "...", "\"a\"", "<1, 2.5>", "all", "count", "maxl", "minl", "setof", "card", "ord", "first",
         "last", "i", "j", "n", "x", "y", "S", "R", "I", "p", "p.a", "constraint", "dexpr", "ct:"]

TOKEN = re.compile(r'"[^"\n]*"|\d+\.\d*(?:[eE][-+]?\d+)?|\d+(?:[eE][-+]?\d+)?|\.\.\.|\.\.|[A-Za-z_][A-Za-z_0-9.+]*'
                   r'|=>|==|!=|<=|>=|&&|\|\||\S')


def mutate(text: str, rng: random.Random) -> str:
    tokens = TOKEN.findall(re.sub(r"//[^\n]*", "", text))
    for _ in range(rng.randint(1, 3)):
        if not tokens:
            tokens = [rng.choice(WORDS)]
        k = rng.randrange(len(tokens))
        action = rng.randrange(5)
        if action == 0:
            del tokens[k]
        elif action == 1:
            tokens.insert(k, rng.choice(WORDS))
        elif action == 2:
            tokens[k] = rng.choice(WORDS)
        elif action == 3:
            tokens.insert(k, tokens[rng.randrange(len(tokens))])
        else:
            j = rng.randrange(len(tokens))
            tokens[k], tokens[j] = tokens[j], tokens[k]
    return " ".join(tokens)


def run_roads(model: str, data: str) -> str:
    """Parses and compiles the texts on both back ends and builds the sparse problem;
    the name of the first step that raised, or "ok"."""
    data = data or None
    try:
        ast, data_dict = zarvo_core._parse(model, data)
        GurobiCodeGenerator(ast, data_dict).generate_code()
        SciPyCSCCodeGenerator(ast, data_dict).generate_code()
        held, held_data = zarvo_core._parse(model, data, held=True)
        problem = SciPyCSCCodeGenerator(held, held_data).build_problem(script_text=False)
        if 0 < problem._column_count() <= 50:
            zarvo_core.solve_problem(problem)
    except (Exception, RecursionError) as error:  # a rejected input: the outcome of most mutants
        return type(error).__name__
    return "ok"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=90.0)
    parser.add_argument("--seed", type=int, default=41)
    args = parser.parse_args()
    import logging

    logging.disable(logging.CRITICAL)

    # The examples, solved on both back ends (the Gurobi road runs its script).
    for mod in sorted((ROOT / "examples").glob("*.mod")) + sorted((ROOT / "tests" / "models").glob("*.mod")):
        dat = mod.with_suffix(".dat")
        for solver in ("scipy", "gurobi"):
            if solver == "gurobi" and DATA_RANGE.search(mod.read_text(encoding="utf-8")):
                continue  # the Gurobi back end takes no range declared from the data
            record = zarvo_core.solve(str(mod), str(dat) if dat.exists() else None, solver=solver)
            if record.get("status") != "OPTIMAL":
                print(f"{mod.name} on {solver}: {record.get('status')}", file=sys.stderr)
                return 1
    print("examples: solved on both back ends", file=sys.stderr)

    corpus = [(m, d) for m, d in CORPUS]
    for mod in sorted((ROOT / "examples").glob("*.mod")):
        dat = mod.with_suffix(".dat")
        corpus.append((mod.read_text(encoding="utf-8"), dat.read_text(encoding="utf-8") if dat.exists() else ""))
    for model, data in CORPUS:
        if (outcome := run_roads(model, data)) != "ok":
            print(f"a corpus model does not compile ({outcome}):\n{model}", file=sys.stderr)
            return 1

    rng = random.Random(args.seed)
    outcomes: dict[str, int] = {}
    end = time.monotonic() + args.seconds
    count = 0
    while time.monotonic() < end:
        model, data = rng.choice(corpus)
        if data and rng.random() < 0.3:
            data = mutate(data, rng)
        else:
            model = mutate(model, rng)
        outcome = run_roads(model, data)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        count += 1
    print(f"fuzz: {count} inputs (seed {args.seed}), no sanitizer report; outcomes {outcomes}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
