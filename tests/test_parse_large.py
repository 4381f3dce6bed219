"""Parsing for the solve road: the model held in the core (no Python AST), and the
progress lines of a long parse.

The held model must give the back ends exactly what the AST dict gives them: the same
scripts, the same data shaping, the same solve.
"""

import re

import pytest

from zarvo import _native, zarvo_core
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import GurobiCodeGenerator
from zarvo.sparse_backend import SciPyCSCCodeGenerator

MODELS = {
    "rows": ("range I = 1..3;\ndvar float x[I] in 0..10;\ndvar float y in 0..5;\n"
             "maximize sum(i in I) x[i] - y;\nsubject to {\n"
             "  c1: 3*x[1] + 2*x[3] - y <= 5;\n  c2: x[2] - x[1] == 1;\n  c3: x[1] + x[2] + y >= 2;\n}\n",
             None),
    "data and logic": ("{string} S = ...;\nfloat cap[S] = ...;\ndvar boolean on[S];\ndvar float q[S] in 0..10;\n"
                       "maximize sum(s in S) (q[s] - on[s]);\nsubject to {\n"
                       "  forall(s in S) q[s] <= cap[s] * on[s];\n"
                       "  forall(s in S) on[s] == 1 => q[s] >= 1;\n"
                       "  sum(s in S) on[s] <= 1;\n}\n",
                       'S = {"a", "b"};\ncap = [4, 7];\n'),
    "tuples": ("tuple Arc { string a; string b; float c; }\n{Arc} Arcs = ...;\n"
               "dvar float f[Arcs] in 0..3;\nminimize sum(e in Arcs) e.c * f[e];\n"
               "subject to { sum(e in Arcs: e.a == \"s\") f[e] >= 2; }\n",
               'Arcs = {<"s", "t", 2.5>, <"s", "u", 1>};\n'),
}


@pytest.mark.parametrize("model, data", MODELS.values(), ids=MODELS.keys())
def test_held_model_gives_the_back_ends_what_the_dict_gives(model, data):
    held = _native.parse_model(model, held=True)
    as_dict = _native.parse_model(model)
    assert isinstance(held, _native.ParsedModel)
    assert held.to_dict() == as_dict
    data_held = _native.parse_data(data, held) if data else {}
    data_dict = _native.parse_data(data, as_dict) if data else {}
    assert data_held == data_dict
    assert (SciPyCSCCodeGenerator(held, data_held).generate_code()
            == SciPyCSCCodeGenerator(as_dict, data_dict).generate_code())
    assert (GurobiCodeGenerator(held, data_held).generate_code()
            == GurobiCodeGenerator(as_dict, data_dict).generate_code())


def test_one_held_model_serves_two_generators():
    # The no-column road builds a second generator from the same parse.
    model, _ = MODELS["rows"]
    held = _native.parse_model(model, held=True)
    first = SciPyCSCCodeGenerator(held).generate_code()
    assert SciPyCSCCodeGenerator(held).generate_code() == first
    assert held.to_dict() == _native.parse_model(model)


@pytest.mark.parametrize("model, data, objective", [
    # maximize x1 + x2 + x3 - y with x2 = x1 + 1 and 3 x1 + 2 x3 - y <= 5: a unit of x1 gains
    # 2 and costs 1.5 of x3, y gains nothing, so x3 = 0, y = 0, x1 = 5/3: 5/3 + 8/3 = 13/3
    # (c3, 2 x1 + y >= 1, holds there).
    (MODELS["rows"][0], None, 13 / 3),
    # cap a = 4, b = 7, at most one switch on: q_b = 7, on_b = 1: 6.
    (MODELS["data and logic"][0], MODELS["data and logic"][1], 6.0),
])
def test_solve_road_on_the_held_model(model, data, objective, tmp_path):
    mod = tmp_path / "m.mod"
    mod.write_text(model)
    dat = None
    if data:
        dat = tmp_path / "m.dat"
        dat.write_text(data)
    record = zarvo_core.solve(str(mod), str(dat) if dat else None)
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(objective)


def test_parse_model_and_data_holds_the_model():
    model, data = MODELS["data and logic"]
    ast, data_dict = zarvo_core.parse_model_and_data(model, data)
    assert isinstance(ast, _native.ParsedModel)
    assert data_dict == _native.parse_data(data, _native.parse_model(model))


PROGRESS = re.compile(r"line (\d+) of (\d+), (\d+) constraints so far")


def rows_model(count):
    lines = ["range I = 1..10;", "dvar float x[I] in 0..1;", "minimize sum(i in I) x[i];", "subject to {"]
    lines += [f"  c{k}: x[{k % 10 + 1}] + x[{(k * 7) % 10 + 1}] >= 0;" for k in range(count)]
    return "\n".join(lines + ["}"]) + "\n"


def test_a_long_parse_reports_its_progress():
    lines = []
    text = rows_model(1000)
    total = text.count("\n") + 1
    ast = _native.parse_model(text, held=True, progress=lines.append, progress_every=0.0)
    assert isinstance(ast, _native.ParsedModel)
    assert lines, "no progress line"
    seen = []
    for line in lines:
        match = PROGRESS.fullmatch(line)
        assert match, line
        at, of, constraints = map(int, match.groups())
        assert of == total and 1 <= at <= total and 0 <= constraints <= 1000
        seen.append((at, constraints))
    assert seen == sorted(seen)


@pytest.mark.parametrize("every", [None, 60.0])
def test_no_progress_line_without_a_callable_or_before_its_time(every):
    lines = []
    if every is None:
        _native.parse_model(rows_model(500))
    else:
        _native.parse_model(rows_model(500), progress=lines.append, progress_every=every)
    assert lines == []


def test_a_failing_progress_callable_stops_the_parse_with_its_error():
    def fail(_line):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _native.parse_model(rows_model(1000), progress=fail, progress_every=0.0)


def test_errors_of_the_held_parse_carry_their_line():
    with pytest.raises(SemanticError) as error:
        _native.parse_model(rows_model(3) + "oops;\n", held=True)
    assert error.value.lineno == 9


def test_the_solve_road_logs_parse_progress(monkeypatch, tmp_path, caplog):
    # A progress interval of 0 s: the first check of the clock writes a line.
    real = _native.parse_model

    def parse_now(text, notes=None, **options):
        options["progress_every"] = 0.0
        return real(text, notes, **options)

    monkeypatch.setattr(_native, "parse_model", parse_now)
    mod = tmp_path / "m.mod"
    mod.write_text(rows_model(300))
    with caplog.at_level("INFO", logger="zarvo.zarvo_core"):
        assert zarvo_core.solve(str(mod))["status"] == "OPTIMAL"
    assert any(PROGRESS.fullmatch(r.getMessage().removeprefix("Parsing the model: "))
               for r in caplog.records if r.getMessage().startswith("Parsing the model: "))


# Leaves (numbers, names, constant indices, x[17]) are shared nodes. A chain `lo <= e <= hi`
# is told from the same comparisons written out by the statement that made it, never by
# the identity of its middle operand, which may now be a shared leaf in both.
@pytest.mark.parametrize("constraint, count, kind", [
    ("1 <= x[1] <= 5;", 2, "binop"),
    ("1 <= x[1] && x[1] <= 5;", 1, "and"),
    ("x[1] <= 5 && 5 <= x[2];", 1, "and"),
    ("y <= 5 && 5 <= y;", 1, "and"),
    ("(0 <= y <= 5);", 2, "binop"),
    ("x[1] + 1 <= y <= x[2] + 1;", 2, "binop"),
])
def test_chains_are_told_from_comparisons_written_out(constraint, count, kind):
    ast = _native.parse_model("range I = 1..2;\ndvar float x[I];\ndvar float y;\nminimize y;\n"
                              "subject to {\n  " + constraint + "\n}\n")
    constraints = ast["constraints"]
    assert len(constraints) == count
    first = constraints[0]
    if kind == "binop":
        assert first["op"] in ("<=",) and "left" in first
    else:
        assert first["left"]["type"] == "and" and first["right"]["value"] is True


def test_shared_leaves_keep_the_shape_of_each_place():
    text = ("range I = 1..3;\ndvar float x[I] in 0..4;\ndvar float y in 0..9;\nmaximize y - x[1];\n"
            "subject to {\n  a: 2*x[1] + 2*x[2] <= 2;\n  b: x[2] - 2*x[1] >= -2;\n"
            "  forall(i in I) y <= 2*x[i] + 2;\n}\n")
    ast = _native.parse_model(text)
    a, b, loop = ast["constraints"]
    two = {"type": "number", "value": 2}
    x = lambda k: {"type": "indexed_name", "name": "x",
                   "dimensions": [{"type": "number_literal_index", "value": k}]}
    assert a["left"] == {"type": "binop", "op": "+",
                         "left": {"type": "binop", "op": "*", "left": two, "right": x(1)},
                         "right": {"type": "binop", "op": "*", "left": two, "right": x(2)}}
    assert a["right"] == two and a["label"] == "a" and b["label"] == "b"
    assert b["left"]["left"] == x(2) and b["right"] == {"type": "number", "value": -2}
    assert loop["constraint"]["right"]["left"]["right"]["dimensions"] == [
        {"type": "name_reference_index", "name": "i"}]


def test_repeated_products_keep_their_shape_and_their_optimum(tmp_path):
    # 3*x[1] is one shared node wherever it is written; -3*x[1], 12*x[1] and 3.0*x[1] are not
    # shared, and all must read as written. Optimum by hand: a gives x1 <= 1; at x1 = 1, b and
    # c both allow x2 <= 4.5; below it c binds (x2 <= 3 + 1.5 x1), so 1 + 4.5 = 5.5.
    text = ("range I = 1..2;\ndvar float x[I] in 0..10;\nmaximize x[1] + x[2];\nsubject to {\n"
            "  a: 3*x[1] + 3*x[1] <= 6;\n  b: 3*x[1] + 2*x[2] <= 12;\n  c: 2*x[2] - 3*x[1] <= 6;\n"
            "  d: -3*x[1] + 12*x[1] + 3.0*x[1] <= 100;\n}\n")
    ast = _native.parse_model(text)
    x1 = {"type": "indexed_name", "name": "x", "dimensions": [{"type": "number_literal_index", "value": 1}]}
    times = lambda k: {"type": "binop", "op": "*", "left": {"type": "number", "value": k}, "right": x1}
    a, b, c, d = ast["constraints"]
    assert a["left"] == {"type": "binop", "op": "+", "left": times(3), "right": times(3)}
    assert b["left"]["left"] == times(3) and c["left"]["right"] == times(3)
    assert d["left"] == {"type": "binop", "op": "+",
                         "left": {"type": "binop", "op": "+", "left": times(-3), "right": times(12)},
                         "right": times(3.0)}
    assert type(d["left"]["right"]["left"]["value"]) is float
    mod = tmp_path / "m.mod"
    mod.write_text(text)
    record = zarvo_core.solve(str(mod))
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(5.5)


# ---------------------------------------------------------------------------
# A chain a + b - c ... written out term by term is long, not deep: it parses, compiles and
# solves at any length, on both back ends and every road, and only real nesting is refused.

def chain_of(n):
    """A chain of n terms over x[1..5] and the number 2 (term i: 2 when i % 11 == 5, else
    x[i % 5 + 1]; subtracted when i % 5 == 4 or i % 7 == 3), with its coefficient of each
    x[k] and its constant, counted here term by term."""
    text, coefficient, constant = [], [0] * 6, 0
    for i in range(n):
        sign = -1 if i and (i % 5 == 4 or i % 7 == 3) else 1
        term = "2" if i % 11 == 5 else f"x[{i % 5 + 1}]"
        if i:
            text.append(" - " if sign < 0 else " + ")
        text.append(term)
        if term == "2":
            constant += 2 * sign
        else:
            coefficient[i % 5 + 1] += sign
    return "".join(text), coefficient, constant


CHAIN_PLACES = {
    "objective": "maximize {chain};\nsubject to {{ forall(k in 1..5) x[k] <= k; }}\n",
    "constraint": "dvar float y;\nmaximize y;\nsubject to {{\n  forall(k in 1..5) x[k] <= k;\n  y <= {chain};\n}}\n",
    "dexpr": "dexpr float e = {chain};\nmaximize e;\nsubject to {{ forall(k in 1..5) x[k] <= k; }}\n",
}


def run_script(path, solver):
    results = {}
    exec(compile(path.read_text(), str(path), "exec"), {"__name__": "__zarvo_script__", "results_container": results})
    return results["scipy_output" if solver == "scipy" else "gurobi_output"]


@pytest.mark.parametrize("road", ["solve", "py", "lp"])
@pytest.mark.parametrize("place", CHAIN_PLACES)
@pytest.mark.parametrize("n", [999, 5000, 100000])
def test_a_long_flat_chain_solves_on_every_road(n, place, road, solver, tmp_path, capfd):
    from zarvo import zarvo_cli
    if road == "lp" and solver == "gurobi":
        pytest.skip("the LP file is written from the sparse build alone")
    chain, coefficient, constant = chain_of(n)
    # x[k] in 0..k: each x[k] at k where its coefficient is positive, else at 0.
    optimum = sum(k * max(coefficient[k], 0) for k in range(1, 6)) + constant
    assert min(coefficient[1:]) < 0 < max(coefficient[1:])  # both bounds matter
    mod = tmp_path / "chain.mod"
    mod.write_text("dvar float+ x[1..5] in 0..10;\n" + CHAIN_PLACES[place].format(chain=chain))
    if road == "solve":
        record = zarvo_core.solve(str(mod), solver=solver)
    elif road == "py":
        out = tmp_path / "chain.py"
        key = "highs" if solver == "scipy" else "gurobi"
        assert zarvo_cli.main(["solve", str(mod), "--solver", key, "--out", "py", "--out-file", str(out)]) == 0
        record = run_script(out, solver)
    else:
        import highspy
        out = tmp_path / "chain.lp"
        assert zarvo_cli.main(["solve", str(mod), "--out", "lp", "--out-file", str(out)]) == 0
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        assert h.readModel(str(out)) == highspy.HighsStatus.kOk
        h.run()
        assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
        record = {"status": "OPTIMAL", "objective_value": h.getInfo().objective_function_value}
    capfd.readouterr()
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(optimum)


@pytest.mark.parametrize("place", ["constraint", "dexpr"])
def test_a_long_chain_builds_alike_every_way(place):
    # The compiled loops and the general evaluator, quiet and with the debug trace (which
    # prints the chain's nodes): the same problem on each.
    from build_roads import assert_same_every_way
    chain, _, _ = chain_of(5000)
    model = "dvar float+ x[1..5] in 0..10;\n" + CHAIN_PLACES[place].format(chain=chain)
    assert not assert_same_every_way(model, "", "problem only").startswith("error")


def test_the_written_out_sum_of_the_report_solves(solver, tmp_path):
    # 999 indexed terms in one constraint: x[1] carries the whole sum at its least.
    mod = tmp_path / "chain.mod"
    mod.write_text("dvar float+ x[1..999]; minimize sum(i in 1..999) x[i]; subject to { "
                   + " + ".join(f"x[{i}]" for i in range(1, 1000)) + " >= 1; }")
    record = zarvo_core.solve(str(mod), solver=solver)
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(1.0)


def test_a_long_chain_in_the_gurobi_script_is_not_one_nested_expression(gurobipy):
    # Python's compiler recurses once per operator of a flat chain: a long one is added
    # term by term by the script's helper, in the order written.
    chain, coefficient, constant = chain_of(100000)
    ast = _native.parse_model("dvar float+ x[1..5] in 0..10;\n" + CHAIN_PLACES["objective"].format(chain=chain))
    code = GurobiCodeGenerator(ast, {}).generate_code()
    objective = next(line for line in code.split("\n") if line.startswith("model.setObjective("))
    assert objective.startswith("model.setObjective(_zv_chain(x[1], '")
    assert objective.count("(") < 10
    compile(code, "<gurobi script>", "exec")


@pytest.mark.parametrize("expression, message", [
    # x[1] + (x[1] + (x[1] + ...)): each sum inside the one before it
    # (the message counts the brackets the model has open, not the parser's own levels)
    (" + (".join(["x[1]"] * 2000) + ")" * 1999,
     "Syntax error at or near token '(': nesting too deep (66 brackets open)"),
    ("(" * 100 + "x[1]" + ")" * 100, "Syntax error at or near token 'x': nesting too deep (100 brackets open)"),
    ("-" * 2000 + "x[1]",
     "Syntax error at or near token '-': nesting too deep (more than 200 operators inside one another)"),
    # a product is one level more per factor, also of sums written out
    (" * ".join(["(x[1] - x[2] + x[3])"] * 1200),
     "Syntax error at or near token '*': expression nested too deeply (more than 1000 levels)"),
], ids=["parenthesised sums", "100 brackets", "minus signs", "product of sums"])
def test_real_nesting_stays_one_clear_error(expression, message, solver, tmp_path, capfd):
    from zarvo import zarvo_cli
    mod = tmp_path / "deep.mod"
    mod.write_text("dvar float+ x[1..5] in 0..10;\nmaximize " + expression + ";\nsubject to { x[1] <= 1; }\n")
    key = "highs" if solver == "scipy" else "gurobi"
    assert zarvo_cli.main(["solve", str(mod), "--solver", key]) == 1
    out, err = capfd.readouterr()
    assert out == ""
    assert err.splitlines()[-1].startswith("Error during solve/export: Semantic Error (Line 2): " + message)
    assert "Traceback" not in err


def test_ninety_nine_brackets_are_read_and_solved(solver, tmp_path):
    # one bracket fewer than the refused hundred above: x[1] at its bound 10
    mod = tmp_path / "deep.mod"
    mod.write_text("dvar float+ x[1..5] in 0..10;\nmaximize " + "(" * 99 + "x[1]" + ")" * 99 + ";\n")
    record = zarvo_core.solve(str(mod), solver=solver)
    assert (record["status"], record["objective_value"]) == ("OPTIMAL", pytest.approx(10.0))
