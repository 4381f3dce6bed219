"""The IDE window under a virtual X server: open, edit, save, solve, read results."""

import logging
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

MODELS = Path(__file__).resolve().parent / "models"
REQUIRED = os.environ.get("ZARVO_REQUIRE_GUI_TESTS") == "1"


def _unavailable(reason):
    if REQUIRED:
        pytest.fail(reason + " (ZARVO_REQUIRE_GUI_TESTS=1)")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def display():
    try:
        import tkinter  # noqa: F401
    except ImportError:
        _unavailable("tkinter is not available")
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        _unavailable("Xvfb is not installed")
    # -displayfd lets the server pick a free display and report it once ready.
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-screen", "0", "1024x768x24"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    if not number:
        server.kill()
        server.wait()
        _unavailable("Xvfb did not start")
    saved = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = ":" + number
    yield os.environ["DISPLAY"]
    if saved is None:
        del os.environ["DISPLAY"]
    else:
        os.environ["DISPLAY"] = saved
    server.terminate()
    server.wait()


@pytest.fixture
def ide_module(display):
    from zarvo import zarvo_ide_bootstrap

    return zarvo_ide_bootstrap


@pytest.fixture
def ide(ide_module):
    window = ide_module.OPLIDE(debug=False)
    yield window
    try:
        window.root.destroy()   # without the question about unsaved edits
    except Exception:  # already closed by the test
        pass


def closed(ide):
    import tkinter

    try:
        return not ide.root.winfo_exists()
    except tkinter.TclError:  # the application is destroyed
        return True


def pump(ide, until, limit=60.0):
    """Run the Tk event loop until the condition holds (guard against a hang)."""
    end = time.monotonic() + limit
    while not until():
        assert time.monotonic() < end, "the IDE did not finish"
        ide.root.update()
        time.sleep(0.01)


def table(ide):
    tree = ide.results_tree
    return [tuple(tree.item(item, "values")) for item in tree.get_children()]


def _real_solve_available():
    try:
        import zarvo.sparse_backend  # noqa: F401
        import zarvo.zarvo_core  # noqa: F401
    except ImportError:
        return False
    return True


def test_open_solve_and_read_results(ide, ide_module, monkeypatch):
    calls = []
    if not _real_solve_available():
        def fake(model_path, data_path, solver_key):
            calls.append((Path(model_path).read_text(), Path(data_path).read_text(), solver_key))
            return {"status": "OPTIMAL", "objective_value": 34.0,
                    "solution": {"make[1]": 10.0, "make[2]": 2.0, "make[3]": 0.0}}
        monkeypatch.setattr(ide_module, "run_solve", fake)

    ide.open_model(str(MODELS / "ide_production.mod"))
    ide.open_data(str(MODELS / "ide_production.dat"))
    assert ide.model_text.get("1.0", "end-1c") == (MODELS / "ide_production.mod").read_text()
    ide.solve()
    pump(ide, lambda: ide.status_var.get() == "Solved")

    rows = table(ide)
    assert rows[0] == ("Status", "OPTIMAL")
    assert rows[1][0] == "Objective" and float(rows[1][1]) == pytest.approx(34.0)
    assert [float(value) for _, value in rows[2:]] == pytest.approx([10.0, 2.0])
    assert ide.error_var.get() == ""
    if calls:
        assert calls == [((MODELS / "ide_production.mod").read_text(),
                          (MODELS / "ide_production.dat").read_text(), "scipy")]


def test_solve_keeps_window_responsive_and_shows_errors_with_line(ide, ide_module,
                                                                  monkeypatch):
    release = threading.Event()
    seen = []

    class LineError(Exception):
        def __init__(self):
            super().__init__("Semantic Error (Line 2): unknown name 'y'")
            self.lineno = 2

    def blocking(model_path, data_path, solver_key):
        seen.append((data_path, solver_key))
        release.wait(30)
        raise LineError()

    monkeypatch.setattr(ide_module, "run_solve", blocking)
    ide.model_text.insert("1.0", "dvar float+ x;\nminimize y;\n")
    ide.solver_var.set("gurobi")
    ide.solve()
    # While the worker is blocked the event loop still runs: the window redraws
    # and a second Solve is ignored.
    for _ in range(5):
        ide.root.update()
    assert ide.status_var.get() == "Solving with gurobi..."
    assert ide.solve_button.instate(["disabled"])
    ide.solve()
    release.set()
    pump(ide, lambda: ide.status_var.get() == "Error")

    assert seen == [(None, "gurobi")]
    assert ide.error_var.get() == "Semantic Error (Line 2): unknown name 'y'"
    assert ide.model_text.tag_ranges("error")[0].string == "2.0"
    assert table(ide) == []
    assert not ide.solve_button.instate(["disabled"])


def test_a_file_that_is_not_utf8_is_not_opened(ide, tmp_path):
    ide.model_text.insert("1.0", "kept")
    path = tmp_path / "a.mod"
    path.write_bytes(b'// caf\xe9\r\n{string} C = {"Z\xfcrich"};\r\n')
    ide.open_model(str(path))
    assert ide.error_var.get() == (f"Cannot open model file {path}: 'utf-8' codec can't decode byte 0xe9 in "
                                   "position 6: invalid continuation byte")
    assert ide.model_text.get("1.0", "end-1c") == "kept"


def test_save_and_failed_open(ide, tmp_path):
    ide.model_text.insert("1.0", "dvar int x in 0..3;\nmaximize x;")
    ide.save_model(str(tmp_path / "a.mod"))
    assert (tmp_path / "a.mod").read_text() == "dvar int x in 0..3;\nmaximize x;"
    ide.model_text.insert("end", "\n")
    ide.save_model()   # saves to the file it came from
    assert (tmp_path / "a.mod").read_text().endswith("maximize x;\n")
    ide.open_data(str(tmp_path / "missing.dat"))
    assert ide.error_var.get().startswith("Cannot open data file ")
    assert ide.data_path is None


def test_debug_switches_on_verbose_logging_and_mainloop_returns(ide_module):
    root = logging.getLogger()
    level = root.level
    try:
        window = ide_module.OPLIDE(debug=True)
        assert logging.getLogger("zarvo.ide").isEnabledFor(logging.DEBUG)
        window.root.after(50, window.close)
        assert window.mainloop() is None
    finally:
        root.setLevel(level)


@pytest.mark.parametrize("results, rows", [
    ({"status": "INFEASIBLE", "objective_value": None, "message": "no point"},
     [("Status", "INFEASIBLE"), ("Objective", "None"), ("Message", "no point")]),
    ({"status": "OPTIMAL", "objective_value": 1, "solution": {"a": 0, "b": -1e-12, "c": -2}},
     [("Status", "OPTIMAL"), ("Objective", "1"), ("c", "-2")]),
    ({"status": "OPTIMAL", "objective_value": 0, "solution": ["odd"]},
     [("Status", "OPTIMAL"), ("Objective", "0")]),
    ("not a record", [("Result", "not a record")]),
])
def test_result_rows(ide_module, results, rows):
    assert ide_module._result_rows(results) == rows


MODEL_WITH_DATA = "int n = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= n; }\n"


@pytest.mark.parametrize("model, data, tab, line", [
    # n is given twice: the data parser stops at line 3 of the data
    (MODEL_WITH_DATA, "n = 1;\n\nn = 2;\n", 1, 3),
    # an illegal character on line 2 of the model, with valid data
    ("int n = ...;\ndvar float+ x $;\nminimize x;\n", "n = 1;\n", 0, 2),
], ids=["data-error", "model-error"])
def test_error_line_is_marked_in_the_text_it_belongs_to(ide, model, data, tab, line):
    if not _real_solve_available():
        pytest.skip("the compiler is not built")
    ide.model_text.insert("1.0", model)
    ide.data_text.insert("1.0", data)
    ide.solve()
    pump(ide, lambda: ide.status_var.get() == "Error")
    assert f"Line {line}" in ide.error_var.get()
    editors = [ide.model_text, ide.data_text]
    assert ide.notebook.index(ide.notebook.select()) == tab
    start, end = editors[tab].tag_ranges("error")
    assert str(start) == f"{line}.0" and editors[tab].compare(end, "==", f"{line}.end")
    assert editors[1 - tab].tag_ranges("error") == ()
    # The next solve clears the marks of both texts.
    ide.model_text.delete("1.0", "end")
    ide.model_text.insert("1.0", MODEL_WITH_DATA)
    ide.data_text.delete("1.0", "end")
    ide.data_text.insert("1.0", "n = 2;\n")
    ide.solve()
    pump(ide, lambda: ide.status_var.get() == "Solved")
    assert editors[0].tag_ranges("error") == editors[1].tag_ranges("error") == ()


@pytest.mark.parametrize("results, label, error", [
    ({"status": "OPTIMAL", "objective_value": 1.0, "solution": {"x": 1.0}}, "Solved", ""),
    ({"status": "INFEASIBLE", "objective_value": None, "message": "The problem is infeasible."},
     "Not solved: INFEASIBLE", "The problem is infeasible."),
    ({"status": "UNBOUNDED", "objective_value": None, "message": "The problem is unbounded."},
     "Not solved: UNBOUNDED", "The problem is unbounded."),
    ({"status": "INF_OR_UNBD", "objective_value": None}, "Not solved: INF_OR_UNBD", ""),
    ({"status": "ERROR", "objective_value": None, "message": "big-M reached"}, "Error",
     "big-M reached"),
    ("not a record", "Not solved: None", ""),
])
def test_only_an_optimal_result_is_labelled_solved(ide, ide_module, monkeypatch, results, label,
                                                    error):
    monkeypatch.setattr(ide_module, "run_solve", lambda *args: results)
    ide.model_text.insert("1.0", "dvar float+ x;\nminimize x;\n")
    ide.solve()
    pump(ide, lambda: not ide.solve_button.instate(["disabled"]))
    assert (ide.status_var.get(), ide.error_var.get()) == (label, error)
    assert table(ide) == ide_module._result_rows(results)


@pytest.mark.parametrize("model, label", [
    ("dvar float+ x;\nminimize x;\nsubject to { x >= 2; x <= 1; }\n", "Not solved: INFEASIBLE"),
    ("dvar float+ x;\nmaximize x;\nsubject to { x >= 2; }\n", "Not solved: UNBOUNDED"),
], ids=["infeasible", "unbounded"])
def test_real_infeasible_and_unbounded_models_are_not_solved(ide, model, label):
    if not _real_solve_available():
        pytest.skip("the compiler is not built")
    ide.model_text.insert("1.0", model)
    ide.solve()
    pump(ide, lambda: not ide.solve_button.instate(["disabled"]))
    assert ide.status_var.get() == label
    assert table(ide)[0] == ("Status", label.split(": ")[1])


@pytest.fixture
def asked(ide_module, monkeypatch):
    """The question about unsaved edits, answered by `asked.answer`; records the names."""
    record = type("Asked", (), {"answer": None, "calls": []})()

    def ask(parent, names):
        record.calls.append(list(names))
        return record.answer

    monkeypatch.setattr(ide_module, "ask_save_changes", ask)
    return record


def test_close_without_changes_asks_nothing(ide, asked, tmp_path):
    (tmp_path / "a.mod").write_text("dvar float+ x;\n")
    ide.open_model(str(tmp_path / "a.mod"))
    ide.model_text.insert("end", "minimize x;\n")
    ide.save_model()
    ide.close()
    assert asked.calls == [] and closed(ide)


@pytest.mark.parametrize("answer, saved, stays", [
    (None, False, True),    # Cancel: the window and the edits stay
    (False, False, False),  # No: closes without saving
    (True, True, False),    # Yes: saves both texts, then closes
])
def test_close_with_unsaved_changes_asks_first(ide, asked, tmp_path, answer, saved, stays):
    for name, text in (("a.mod", "dvar float+ x;\n"), ("a.dat", "")):
        (tmp_path / name).write_text(text)
    ide.open_model(str(tmp_path / "a.mod"))
    ide.open_data(str(tmp_path / "a.dat"))
    ide.model_text.insert("end", "minimize x;")
    ide.data_text.insert("1.0", "n = 1;")
    asked.answer = answer
    ide.close()
    assert asked.calls == [["model", "data"]]
    assert closed(ide) is not stays
    expected = ("dvar float+ x;\nminimize x;", "n = 1;") if saved else ("dvar float+ x;\n", "")
    assert ((tmp_path / "a.mod").read_text(), (tmp_path / "a.dat").read_text()) == expected
    if stays:
        assert ide.model_text.get("1.0", "end-1c") == "dvar float+ x;\nminimize x;"


def test_close_stays_open_when_the_save_is_cancelled(ide, ide_module, asked, monkeypatch):
    ide.data_text.insert("1.0", "n = 1;")   # never saved: the save asks for a file name
    monkeypatch.setattr(ide_module.filedialog, "asksaveasfilename", lambda **kwargs: "")
    asked.answer = True
    ide.close()
    assert asked.calls == [["data"]] and not closed(ide)
    assert ide.data_text.get("1.0", "end-1c") == "n = 1;"
