"""A small desktop IDE for Zarvo: edit a model and its data, solve, read the results.

The solve runs on a worker thread; the window keeps responding and picks the
outcome up from a queue on the Tk event loop, since Tk may only be touched
from the thread that created it.
"""

import logging
import queue
import sys
import tempfile
import threading
import tkinter as tk
from pathlib import Path
from tkinter import filedialog, messagebox, ttk

from zarvo._entry_common import read_text_file

log = logging.getLogger("zarvo.ide")

SOLVERS = ("highs", "gurobi")
_POLL_MS = 50
_ZERO = 1e-9


def run_solve(model_path, data_path, solver_key):
    """Solve the model file (and data file, or None) with the chosen back end."""
    from zarvo import solve

    return solve(model_path, data_path, solver=solver_key)


def _solve_texts(model_text, data_text, solver_key):
    # The editors may hold unsaved changes, so the solve works on a snapshot of
    # their texts written to a private folder.
    with tempfile.TemporaryDirectory(prefix="zarvo_ide_") as folder:
        model_path = Path(folder) / "model.mod"
        model_path.write_text(model_text, encoding="utf-8")
        data_path = None
        if data_text.strip():
            data_path = Path(folder) / "data.dat"
            data_path.write_text(data_text, encoding="utf-8")
        return run_solve(str(model_path), str(data_path) if data_path else None, solver_key)


def _error_line(error):
    line = getattr(error, "lineno", None)
    return line if isinstance(line, int) and not isinstance(line, bool) and line > 0 else None


def _error_text(error):
    text = str(error) or type(error).__name__
    line = _error_line(error)
    if line is not None and f"Line {line}" not in text:
        text = f"Line {line}: {text}"
    return text


def _outcome_label(results):
    """The status line of a finished solve: "Solved" only for an optimal solution."""
    status = results.get("status") if isinstance(results, dict) else None
    if status == "OPTIMAL":
        return "Solved"
    if status == "ERROR":
        return "Error"
    return f"Not solved: {status}"


def ask_save_changes(parent, names):
    """Asks whether to save the changed editors before closing: True (save), False
    (discard) or None (keep the window open)."""
    return messagebox.askyesnocancel(
        "Unsaved changes", f"Save the changes to the {' and the '.join(names)} before closing?",
        parent=parent)


def _result_rows(results):
    """Rows (name, value) of the results table: status, objective, non-zero variables."""
    if not isinstance(results, dict):
        return [("Result", str(results))]
    rows = [("Status", str(results.get("status"))),
            ("Objective", str(results.get("objective_value")))]
    solution = results.get("solution")
    if not isinstance(solution, dict):
        solution = {}
    for name, value in solution.items():
        try:
            nonzero = abs(float(value)) > _ZERO
        except (TypeError, ValueError):
            nonzero = True
        if nonzero:
            rows.append((str(name), str(value)))
    if results.get("message") and not solution:
        rows.append(("Message", str(results["message"])))
    return rows


def _enable_verbose_logging():
    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    if not root.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("[%(levelname)s] %(name)s: %(message)s"))
        root.addHandler(handler)


class OPLIDE:
    """The IDE window: model and data editors, solver choice, Solve, results table."""

    def __init__(self, debug=False):
        self.debug = bool(debug)
        from zarvo._log_setup import configure_logging

        configure_logging()
        if self.debug:
            _enable_verbose_logging()
        self.model_path = None
        self.data_path = None
        self._outcomes = queue.Queue()
        self._worker = None

        self.root = tk.Tk()
        self.root.title("Zarvo IDE")
        self.root.geometry("900x700")
        self.root.protocol("WM_DELETE_WINDOW", self.close)
        self._build_menu()
        self._build_toolbar()
        self._build_body()
        self.root.bind("<F5>", lambda _event: self.solve())
        log.debug("IDE window created")

    # ------------------------------------------------------------ layout
    def _build_menu(self):
        menubar = tk.Menu(self.root)
        file_menu = tk.Menu(menubar, tearoff=False)
        file_menu.add_command(label="Open Model...", command=self.open_model)
        file_menu.add_command(label="Open Data...", command=self.open_data)
        file_menu.add_separator()
        file_menu.add_command(label="Save Model", command=self.save_model)
        file_menu.add_command(label="Save Data", command=self.save_data)
        file_menu.add_separator()
        file_menu.add_command(label="Quit", command=self.close)
        menubar.add_cascade(label="File", menu=file_menu)
        self.root.config(menu=menubar)

    def _build_toolbar(self):
        bar = ttk.Frame(self.root, padding=4)
        bar.pack(side=tk.TOP, fill=tk.X)
        ttk.Button(bar, text="Open Model", command=self.open_model).pack(side=tk.LEFT)
        ttk.Button(bar, text="Open Data", command=self.open_data).pack(side=tk.LEFT)
        ttk.Button(bar, text="Save Model", command=self.save_model).pack(side=tk.LEFT)
        ttk.Button(bar, text="Save Data", command=self.save_data).pack(side=tk.LEFT)
        ttk.Label(bar, text="Solver:").pack(side=tk.LEFT, padx=(12, 2))
        self.solver_var = tk.StringVar(value=SOLVERS[0])
        self.solver_box = ttk.Combobox(bar, textvariable=self.solver_var, values=SOLVERS,
                                       state="readonly", width=8)
        self.solver_box.pack(side=tk.LEFT)
        self.solve_button = ttk.Button(bar, text="Solve", command=self.solve)
        self.solve_button.pack(side=tk.LEFT, padx=(12, 0))

    def _editor(self, parent):
        frame = ttk.Frame(parent)
        text = tk.Text(frame, undo=True, wrap="none", font="TkFixedFont")
        scroll = ttk.Scrollbar(frame, orient=tk.VERTICAL, command=text.yview)
        text.configure(yscrollcommand=scroll.set)
        scroll.pack(side=tk.RIGHT, fill=tk.Y)
        text.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        text.tag_configure("error", background="#ffd0d0")
        return frame, text

    def _build_body(self):
        panes = ttk.PanedWindow(self.root, orient=tk.VERTICAL)
        panes.pack(fill=tk.BOTH, expand=True)
        self.notebook = ttk.Notebook(panes)
        model_frame, self.model_text = self._editor(self.notebook)
        data_frame, self.data_text = self._editor(self.notebook)
        self.notebook.add(model_frame, text="Model")
        self.notebook.add(data_frame, text="Data")
        panes.add(self.notebook, weight=3)

        results = ttk.Frame(panes, padding=4)
        self.status_var = tk.StringVar(value="Ready")
        ttk.Label(results, textvariable=self.status_var).pack(side=tk.TOP, anchor=tk.W)
        self.error_var = tk.StringVar(value="")
        self.error_label = ttk.Label(results, textvariable=self.error_var, foreground="#b00000",
                                     wraplength=850, justify=tk.LEFT)
        self.error_label.pack(side=tk.TOP, anchor=tk.W)
        self.results_tree = ttk.Treeview(results, columns=("name", "value"), show="headings",
                                         height=8)
        self.results_tree.heading("name", text="Name")
        self.results_tree.heading("value", text="Value")
        self.results_tree.pack(side=tk.TOP, fill=tk.BOTH, expand=True)
        panes.add(results, weight=2)

    # ------------------------------------------------------------ files
    def _load(self, widget, path):
        text = read_text_file(path)
        widget.delete("1.0", tk.END)
        widget.insert("1.0", text)
        widget.edit_reset()
        widget.edit_modified(False)
        log.debug("opened %s", path)

    def _store(self, widget, path):
        Path(path).write_text(widget.get("1.0", "end-1c"), encoding="utf-8")
        widget.edit_modified(False)
        log.debug("saved %s", path)

    def _file_action(self, verb, widget, path, kind):
        action = self._load if verb == "open" else self._store
        try:
            action(widget, path)
        except (OSError, UnicodeError) as error:
            self.error_var.set(f"Cannot {verb} {kind} file {path}: {error}")
            return False
        self.error_var.set("")
        return True

    def open_model(self, path=None):
        path = path or filedialog.askopenfilename(
            title="Open model", filetypes=[("OPL model", "*.mod"), ("All files", "*")])
        if path and self._file_action("open", self.model_text, path, "model"):
            self.model_path = Path(path)
            self.notebook.select(0)
            self.root.title(f"Zarvo IDE - {self.model_path.name}")

    def open_data(self, path=None):
        path = path or filedialog.askopenfilename(
            title="Open data", filetypes=[("OPL data", "*.dat"), ("All files", "*")])
        if path and self._file_action("open", self.data_text, path, "data"):
            self.data_path = Path(path)

    def save_model(self, path=None):
        path = path or self.model_path or filedialog.asksaveasfilename(
            title="Save model", defaultextension=".mod")
        if path and self._file_action("save", self.model_text, path, "model"):
            self.model_path = Path(path)
            return True
        return False

    def save_data(self, path=None):
        path = path or self.data_path or filedialog.asksaveasfilename(
            title="Save data", defaultextension=".dat")
        if path and self._file_action("save", self.data_text, path, "data"):
            self.data_path = Path(path)
            return True
        return False

    # ------------------------------------------------------------ solving
    def solve(self):
        if self._worker is not None and self._worker.is_alive():
            return
        model = self.model_text.get("1.0", "end-1c")
        data = self.data_text.get("1.0", "end-1c")
        solver_key = "gurobi" if self.solver_var.get() == "gurobi" else "scipy"
        self.model_text.tag_remove("error", "1.0", tk.END)
        self.data_text.tag_remove("error", "1.0", tk.END)
        self.error_var.set("")
        self.status_var.set(f"Solving with {self.solver_var.get()}...")
        self.solve_button.state(["disabled"])
        log.debug("solve started (back end %s)", solver_key)
        self._worker = threading.Thread(target=self._solve_worker,
                                        args=(model, data, solver_key), daemon=True)
        self._worker.start()
        self.root.after(_POLL_MS, self._collect)

    def _solve_worker(self, model, data, solver_key):
        try:
            self._outcomes.put(("ok", _solve_texts(model, data, solver_key)))
        except Exception as error:  # every failure is shown in the window
            self._outcomes.put(("error", error))

    def _collect(self):
        try:
            kind, value = self._outcomes.get_nowait()
        except queue.Empty:
            self.root.after(_POLL_MS, self._collect)
            return
        self.solve_button.state(["!disabled"])
        self.results_tree.delete(*self.results_tree.get_children())
        if kind == "ok":
            log.debug("solve finished: %r", value)
            for row in _result_rows(value):
                self.results_tree.insert("", tk.END, values=row)
            self.status_var.set(_outcome_label(value))
            if isinstance(value, dict) and value.get("status") != "OPTIMAL" and value.get("message"):
                self.error_var.set(str(value["message"]))
        else:
            log.debug("solve failed", exc_info=value)
            self._show_error(value)

    def _show_error(self, error):
        self.status_var.set("Error")
        self.error_var.set(_error_text(error))
        line = _error_line(error)
        if line is not None:
            # An error of the data parser counts its lines in the data text.
            in_data = getattr(error, "source", None) == "data"
            editor = self.data_text if in_data else self.model_text
            self.notebook.select(1 if in_data else 0)
            editor.tag_add("error", f"{line}.0", f"{line}.end")
            editor.see(f"{line}.0")

    # ------------------------------------------------------------ lifetime
    def mainloop(self):
        self.root.mainloop()

    def close(self):
        """Closes the window; with unsaved changes it asks first whether to save them."""
        changed = [(kind, save) for kind, widget, save in (
            ("model", self.model_text, self.save_model), ("data", self.data_text, self.save_data))
            if widget.edit_modified()]
        if changed:
            answer = ask_save_changes(self.root, [kind for kind, _save in changed])
            if answer is None:
                return
            # A save that fails or is cancelled keeps the window, and so the edits.
            if answer and not all(save() for _kind, save in changed):
                return
        self.root.destroy()
