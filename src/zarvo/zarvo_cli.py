"""Command-line interface for Zarvo.

Behavior:
- Running with no command-line flags launches the IDE; where it cannot open a window
  (no display, no tkinter) one line says so and points to ``solve`` (status 2).
- ``solve model.mod [data.dat]`` runs a model from the command line.
- The solver is chosen with ``--solver highs`` (the default) or ``--solver gurobi``.
- ``--out json`` (the default) prints the JSON result on standard output (or into the
  file of ``--out-file``), ``--out py`` exports the compiled model code as a script
  module, and ``--out lp`` or ``--out mps`` together with ``--out-file`` export a solver
  model file.
- ``genai`` runs the generative commands. What the solver prints, Python or native code,
  goes to standard error, so that standard output carries only the solve's result.

Needs no extra dependencies; uses argparse.
"""

import argparse
import json
import os
import sys
from contextlib import redirect_stdout
from pathlib import Path
from typing import Optional

from zarvo._entry_common import (METHODS, check_model_text, flush_c_stdio, read_text_file,
                                 unpack_compile_result)


def _unavailable(name, error):
    # A component that is not installed (or not built yet) must not stop the
    # commands that do not need it; whoever calls it gets the import error.
    message = str(error)

    def missing(*args, **kwargs):
        raise ImportError(message, name=name)

    missing.__name__ = name
    missing.__qualname__ = name
    return missing


def _bind(module, name):
    """`name` from `module`, imported when first called: a command loads only what it
    uses. What cannot be imported raises its ImportError to whoever calls it."""
    import importlib

    resolved = []

    def resolve():
        if not resolved:
            try:
                resolved.append(getattr(importlib.import_module(module, __package__), name))
            except ImportError as error:
                resolved.append(_unavailable(name, error))
            except AttributeError:
                resolved.append(_unavailable(name, ImportError(f"cannot import name {name!r} from {module!r}")))
        return resolved[0]

    def call(*args, **kwargs):
        return resolve()(*args, **kwargs)

    call.__name__ = name
    call.__qualname__ = name
    return call


generative_feedback = _bind("zarvo", "generative_feedback")
generative_solve = _bind("zarvo", "generative_solve")
solve = _bind("zarvo", "solve")
_DEFAULT_SOLVE = solve
_solve_json_utf8 = _bind("zarvo.zarvo_core", "_solve_json_utf8")
_write_line = _bind("zarvo.zarvo_core", "_write_line")
list_gemini_models = _bind("zarvo.genai._strategy_base", "list_gemini_models")
list_ollama_models = _bind("zarvo.genai._strategy_base", "list_ollama_models")
list_openai_models = _bind("zarvo.genai._strategy_base", "list_openai_models")
export_linear_problem = _bind("zarvo.linear_problem_highs", "export_linear_problem")
parse_model_and_data = _bind("zarvo.zarvo_core", "parse_model_and_data")
log_build_progress = _bind("zarvo.zarvo_core", "log_build_progress")
user_errors = _bind("zarvo.zarvo_core", "user_errors")
printing_progress = _bind("zarvo.zarvo_core", "printing_progress")
OPLCompiler = _bind("zarvo.zarvo_core", "OPLCompiler")
OPLIDE = _bind("zarvo.zarvo_ide_bootstrap", "OPLIDE")
SciPyCSCCodeGenerator = _bind("zarvo.sparse_backend", "SciPyCSCCodeGenerator")


def _check_type(name, value, expected):
    if type(value) is not expected:
        raise TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected {expected.__name__}, got {type(value).__name__})"
        )


class _stdout_to_stderr:
    """Sends standard output to standard error for the duration of a call.

    Besides swapping ``sys.stdout`` the descriptor 1 itself is pointed at
    standard error, so that native code (the solver) printing straight to the
    descriptor cannot spoil the JSON written on standard output afterwards.
    """

    def __enter__(self):
        import os

        self._saved_fd = None
        try:
            sys.stdout.flush()
        except Exception:
            pass
        flush_c_stdio()
        try:
            self._saved_fd = os.dup(1)
        except OSError:  # no descriptor 1 to protect
            self._saved_fd = None
        if self._saved_fd is not None:
            try:
                os.dup2(2, 1)
            except OSError:  # no descriptor 2 to send it to: keep descriptor 1
                os.close(self._saved_fd)
                self._saved_fd = None
        self._swap = redirect_stdout(sys.stderr)
        self._swap.__enter__()
        return self

    def __exit__(self, *exc_info):
        import os

        try:
            self._swap.__exit__(*exc_info)
        finally:
            if self._saved_fd is not None:
                try:
                    sys.stderr.flush()
                except Exception:
                    pass
                flush_c_stdio()
                os.dup2(self._saved_fd, 1)
                os.close(self._saved_fd)
        return False


def _to_json(value):
    return json.dumps(value, indent=2, sort_keys=True, default=str)


def _read_text(path: Path) -> str:
    return read_text_file(path)


def _write_text(path: Path, text: str) -> None:
    _check_type("text", text, str)
    _write_replacing(path, lambda file: file.write_text(text, encoding="utf-8"))


def _write_replacing(path: Path, write):
    """Writes the output file `path` with `write(file)`, which writes the whole output at the
    path it is given, and returns what it returned.

    The file is written as opening `path` for writing writes it: a file that the user may
    not write is refused with its own error and left as it is; a file in a folder that the
    user may not write, a file with other names (hard links) and a file whose owner or group
    a new file could not take are written in place, through every name. Otherwise the output
    is written to a new file beside the target and moved onto it once it is whole, so that a
    failed write (a full disk) leaves no truncated file and keeps the earlier one, whose mode
    the new file takes; a failure in place is the failure of the write, reported as such.

    A symbolic link stays a link: the file it points to is written. A path that leads to
    something other than a regular file or a folder (a device, a pipe) is written into, so
    that it keeps being what it is and its own error (a full device) reaches the caller. An
    OS error names the file, where its text alone may not."""
    import stat
    import tempfile

    path = Path(path)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise _write_error(path, error) from None
    into_device = info is not None and not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode))
    target = path if into_device else Path(os.path.realpath(path))
    if info is not None and not into_device:
        # May the user write the file itself? Opening it for writing, without emptying it,
        # asks as the write would (its mode, a read-only file system, a folder given as the
        # file) and changes nothing.
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CLOEXEC))
        except OSError as error:
            raise _write_error(path, error) from None
    in_place = info is not None and stat.S_ISREG(info.st_mode) and info.st_nlink > 1
    temporary = None
    if not in_place:
        try:
            folder = tempfile.gettempdir() if into_device else target.parent
            handle, name = tempfile.mkstemp(dir=folder, prefix=f".{path.stem}.", suffix=path.suffix or ".tmp")
        except PermissionError as error:
            if info is None or into_device:
                raise _write_error(path, error) from None
            in_place = True  # a folder the user may not write: the file it holds is written
        except OSError as error:
            raise _write_error(path, error) from None
        else:
            os.close(handle)
            temporary = Path(name)
    try:
        if not in_place:
            result = write(temporary)
            if into_device:
                import shutil

                with open(temporary, "rb") as source, open(target, "wb") as sink:
                    shutil.copyfileobj(source, sink)
                return path if result == temporary else result
            mode = stat.S_IMODE(info.st_mode) if info is not None and stat.S_ISREG(info.st_mode) \
                else 0o666 & ~_umask()
            os.chmod(temporary, mode)
            if info is None or _take_owner(temporary, info):
                os.replace(temporary, target)
                return path if result == temporary else result
        return write(path)
    except OSError as error:
        if error.errno is not None and (error.filename is None or Path(error.filename) in (temporary, target, path)):
            raise _write_error(path, error) from None
        raise
    finally:
        if temporary is not None:
            temporary.unlink(missing_ok=True)


def _take_owner(temporary: Path, info: os.stat_result) -> bool:
    """Gives the new file `temporary` the owner and group of the file it replaces; False
    where the user may not (a file of another user): the move would change them, and the
    file is written in place instead."""
    own = os.stat(temporary)
    if (own.st_uid, own.st_gid) == (info.st_uid, info.st_gid):
        return True
    try:
        os.chown(temporary, info.st_uid, info.st_gid)
    except PermissionError:
        return False
    return True


def _write_error(path: Path, error: OSError) -> OSError:
    """The OS error of writing the output file `path`, in words that name it (an error
    whose own words name another path, the temporary file, gives the words of its number)."""
    reason = str(error.strerror or (os.strerror(error.errno) if error.errno else error))
    return OSError(error.errno, f"cannot write {path}: {reason}")


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _run_solve(model_path: Path, data_path: Optional[Path], solver_key: str):
    _check_type("solver_key", solver_key, str)
    solve_fn = solve
    model_text = str(model_path)
    data_text = str(data_path) if data_path else None
    return solve_fn(model_text, data_text, solver=solver_key)


def _solve_to_json(model_path: Path, data_path: Optional[Path], solver_key: str):
    """The JSON text of the solve. The command's own solve writes it in the core from the
    solution arrays, as UTF-8 bytes (the bytes of `_to_json` of the record); a `solve` put
    in its place gives a record, which is dumped here."""
    if solve is not _DEFAULT_SOLVE:
        return _to_json(_run_solve(model_path, data_path, solver_key))
    _check_type("solver_key", solver_key, str)
    data_text = str(data_path) if data_path else None
    return _solve_json_utf8(str(model_path), data_text, solver=solver_key)


def _export_py(model_path: Path, data_path: Optional[Path], solver_key: str) -> str:
    _check_type("solver_key", solver_key, str)
    model_code = check_model_text(_read_text(model_path), model_path)
    data_code = _read_text(data_path) if data_path else None
    compiler = OPLCompiler()
    ast, code_str, data_dict = unpack_compile_result(
        compiler.compile_model(model_code, data_code, solver=solver_key)
    )
    if code_str is not None and type(code_str) is not str:
        raise TypeError(f"Expected str, got {type(code_str).__name__}")
    return code_str


def _export_lp_mps(model_path: Path, data_path: Optional[Path], out_file: Path) -> Path:
    # One build, without the script: the problem goes from the core to the exporter.
    model_code = check_model_text(_read_text(model_path), model_path)
    data_code = _read_text(data_path) if data_path else None
    with printing_progress():
        ast, data_dict = parse_model_and_data(model_code, data_code)
        # The model's text is not read again: its memory is free for the build (a large
        # model's text is tens of MB).
        del model_code
        with user_errors():
            problem = SciPyCSCCodeGenerator(ast, data_dict).build_problem(
                script_text=False, progress=log_build_progress)
    # The inputs are read and the problem built before the output file is touched: an
    # input that cannot be read is told as such, and a failed build keeps an existing file.
    return _write_replacing(out_file, lambda file: export_linear_problem(problem, file))


def _build_parser():
    parser = argparse.ArgumentParser(prog="zarvo", description="Zarvo command-line interface")
    sub = parser.add_subparsers(dest="command")

    ide = sub.add_parser("ide", help="Launch the Zarvo IDE")
    ide.add_argument("--debug", action="store_true", help="Enable debug mode / verbose logging")

    slv = sub.add_parser("solve", help="Solve a model")
    slv.add_argument("model", help="Path to model (.mod)")
    slv.add_argument("data", nargs="?", default=None, help="Optional data (.dat)")
    slv.add_argument("--solver", choices=["highs", "gurobi"], default="highs",
                     help="Solver to use (default highs)")
    slv.add_argument("--out", choices=["json", "py", "lp", "mps"], default="json",
                     help="Output format")
    slv.add_argument("--out-file", default=None, help="Write output to file instead of stdout")

    genai = sub.add_parser("genai", help="Generative AI utilities")
    gsub = genai.add_subparsers(dest="genai_cmd")
    providers = ["openai", "google", "ollama"]
    llm_help = "LLM model name (e.g. gpt-5)"

    lm = gsub.add_parser("list-models", help="List LLM models")
    lm.add_argument("provider", nargs="?", choices=providers, default="openai")
    lm.add_argument("--prefix", dest="prefix", default=None,
                    help="Optional prefix filter for model listing")

    gsub.add_parser("list-methods", help="List generative methods")

    gen = gsub.add_parser("generate", help="Generate model+data from a prompt")
    gen.add_argument("prompt", help="Prompt for generation")
    gen.add_argument("--model-file", required=True, help="Path to write generated model (.mod)")
    gen.add_argument("--data-file", required=True, help="Path to write generated data (.dat)")
    gen.add_argument("--llm-model", dest="llm_model", default=None, help=llm_help)
    gen.add_argument("--provider", choices=providers, help="LLM provider to use for generation")
    gen.add_argument("--iterations", type=int, default=5, help="Max iterations for generative loop")
    gen.add_argument("--out-file", default=None, help="Write generation statistics to file")

    ins = gsub.add_parser(
        "insight", help="Generate, solve, and summarise solution in lay terms (markdown)"
    )
    ins.add_argument("prompt", help="Prompt for insight generation")
    ins.add_argument("--provider", choices=providers,
                     help="LLM provider to use for generation/feedback")
    ins.add_argument("--llm-model", dest="llm_model", default=None, help=llm_help)
    ins.add_argument("--iterations", type=int, default=5, help="Max iterations for generative loop")
    ins.add_argument("--solver", choices=["highs", "gurobi"], default="highs",
                     help="Solver to use for solving the generated model")
    ins.add_argument("--out-file", default=None,
                     help="Write markdown insight to file instead of stdout")

    ask = gsub.add_parser("ask", help="Ask for feedback on an existing model+data")
    ask.add_argument("prompt", help="Prompt for feedback")
    ask.add_argument("--model-file", required=True, help="Path to model (.mod)")
    ask.add_argument("--data-file", required=True, help="Path to data (.dat)")
    ask.add_argument("--llm-model", dest="llm_model", default=None, help=llm_help)
    ask.add_argument("--provider", choices=providers, help="LLM provider to use")
    ask.add_argument("--out-file", default=None, help="Write feedback JSON to file")
    return parser


def _model_kwargs(llm_model, provider):
    kwargs = {}
    if llm_model:
        kwargs["model_name"] = llm_model
    if provider:
        kwargs["llm_provider"] = provider
    return kwargs


def _write_bytes(path: Path, data: bytes) -> None:
    """`_write_text` of the text whose UTF-8 bytes are `data`, writing the bytes as they are
    where the text mode translates no newlines."""
    if os.linesep != "\n":
        _write_text(path, data.decode("utf-8"))
        return
    _write_replacing(path, lambda file: file.write_bytes(data))


def _emit(text, out_file):
    """Writes a command's result (a text, or the UTF-8 bytes of one) to the file or to
    standard output."""
    if out_file:
        if isinstance(text, bytes):
            _write_bytes(Path(out_file), text)
        else:
            _write_text(Path(out_file), text)
    elif isinstance(text, bytes):
        _write_line(text)
    else:
        print(text)


def _solve_command(args):
    if _OWN_PROCESS:
        _keep_freed_memory()
    model_path = Path(args.model)
    data_path = Path(args.data) if args.data else None
    try:
        # Only what is missing is told here; what cannot be read is told by the read.
        missing = ("model", model_path) if not model_path.exists() else \
            ("data", data_path) if data_path is not None and not data_path.exists() else None
    except OSError as error:  # a folder on the way that may not be searched
        print(f"Error during solve/export: {error}", file=sys.stderr)
        return 1
    if missing is not None:
        print(f"Error: {missing[0]} file not found: {missing[1]}", file=sys.stderr)
        return 2
    if _refuse_input_as_output(args.out_file, model=model_path, data=data_path):
        return 2
    solver_key = "gurobi" if args.solver == "gurobi" else "scipy"
    out = args.out
    out_file = args.out_file
    try:
        if out == "json":
            with _stdout_to_stderr():
                text = _solve_to_json(model_path, data_path, solver_key)
            _emit(text, out_file)
            # The record tells how the solve ended (an ERROR status included).
            return 0
        if out == "py":
            code = _export_py(model_path, data_path, solver_key)
            _emit(code, out_file)
            return 0
        # The parser admits only "lp" and "mps" beyond this point.
        if not out_file:
            print(f"Error: --out {out} requires --out-file", file=sys.stderr)
            return 2
        out_path = Path(out_file)
        if out_path.suffix.lower() != "." + out:
            print(f"Error: --out {out} requires an output file ending in .{out}",
                  file=sys.stderr)
            return 2
        with _stdout_to_stderr():
            _export_lp_mps(model_path, data_path, out_path)
        return 0
    except MemoryError as error:
        print(f"Error during solve/export: {str(error) or OUT_OF_MEMORY}", file=sys.stderr)
        return 1
    except Exception as error:
        # An error without a text of its own (a bare MemoryError) is named by its kind.
        print(f"Error during solve/export: {str(error) or type(error).__name__}", file=sys.stderr)
        return 1


#: The words of a memory error that has none of its own (Python's, when a text or a list
#: of the compile cannot be made).
OUT_OF_MEMORY = ("Not enough memory to compile this model: it needs more memory than this process "
                 "may use.")


def _refuse_input_as_output(out_file, **inputs) -> bool:
    """Whether `out_file` is one of the command's input files (`inputs`: the kind of file, as
    the line names it, and its path or None) by any path to it (a link, another spelling),
    in which case one line says so: the output would replace the file it was made from."""
    if not out_file:
        return False
    for kind, path in inputs.items():
        if path is None:
            continue
        try:
            same = os.path.samefile(out_file, path)
        except OSError:  # no such output file yet, or one that cannot be looked at
            continue
        if same:
            print(f"Error: --out-file {out_file} is the {kind} file {path}: the output would replace it; "
                  "name another output file", file=sys.stderr)
            return True
    return False


#: Where the IDE cannot run, the command that does the same work without a window.
_SOLVE_INSTEAD = "use 'zarvo solve model.mod [data.dat]' to solve from the command line"


def _ide_command(debug):
    # Tk reports a missing or unreachable display as a TclError when the window is made;
    # without tkinter (python3-tk) the IDE module does not import at all.
    try:
        import tkinter

        ide = OPLIDE(debug=debug)
    except ImportError as error:
        print(f"Error: the IDE cannot start ({error}); {_SOLVE_INSTEAD}", file=sys.stderr)
        return 2
    except tkinter.TclError as error:
        reason = " ".join(str(error).split()) or "no display"
        print(f"Error: the IDE needs a display ({reason}); {_SOLVE_INSTEAD}", file=sys.stderr)
        return 2
    ide.mainloop()
    return 0


def _list_models_command(args):
    provider = args.provider
    prefix = getattr(args, "prefix", None)
    try:
        if provider == "openai":
            lister = list_openai_models
        elif provider == "google":
            lister = list_gemini_models
        else:
            lister = list_ollama_models
        names = lister(prefix=prefix) if prefix else lister()
        print("\n".join(names))
        return 0
    except Exception as error:
        print(f"Error listing models for {provider}: {error}", file=sys.stderr)
        return 3


def _list_methods_command():
    for label, method_id in METHODS:
        print(f"{label}: {method_id}")
    return 0


def _generate_command(args):
    prompt, model_file, data_file = args.prompt, args.model_file, args.data_file
    if _refuse_input_as_output(getattr(args, "out_file", None), model=model_file, data=data_file):
        return 2
    try:
        kwargs = _model_kwargs(getattr(args, "llm_model", None), getattr(args, "provider", None))
        stats = generative_solve(
            prompt, model_file, data_file,
            iterations=getattr(args, "iterations", 5), return_statistics=True, **kwargs,
        )
        _emit(_to_json(stats), getattr(args, "out_file", None))
        return 0
    except Exception as error:
        print(f"Error during generative_solve: {error}", file=sys.stderr)
        return 4


def _ask_command(args):
    prompt, model_file, data_file = args.prompt, args.model_file, args.data_file
    if _refuse_input_as_output(getattr(args, "out_file", None), model=model_file, data=data_file):
        return 2
    try:
        kwargs = _model_kwargs(getattr(args, "llm_model", None), getattr(args, "provider", None))
        feedback = generative_feedback(prompt, model_file, data_file, **kwargs)
        _emit(_to_json(feedback), getattr(args, "out_file", None))
        return 0
    except Exception as error:
        print(f"Error during generative_feedback: {error}", file=sys.stderr)
        return 4


def _reserve_pair(tmp_dir, base_name):
    # Claims the first free model/data pair by creating both files exclusively,
    # so two runs started in the same second cannot pick the same pair.
    import os

    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    counter = 0
    while True:
        stem = base_name if counter == 0 else f"{base_name}_{counter}"
        model_path = tmp_dir / (stem + ".mod")
        data_path = tmp_dir / (stem + ".dat")
        counter += 1
        try:
            os.close(os.open(model_path, flags, 0o666))
        except FileExistsError:
            continue
        try:
            os.close(os.open(data_path, flags, 0o666))
        except FileExistsError:
            os.unlink(model_path)
            continue
        except BaseException:
            os.unlink(model_path)
            raise
        return model_path, data_path


def _drop_empty(*paths):
    # A reserved file that nothing was written into is no result: remove it.
    for path in paths:
        try:
            if path.stat().st_size == 0:
                path.unlink()
        except OSError:
            pass


def _insight_command(args):
    import os
    from datetime import datetime

    display_ts = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    safe_ts = display_ts.replace(":", "-").replace(" ", "_")
    tmp_dir = Path(os.getcwd()) / "tmp"
    tmp_dir.mkdir(parents=True, exist_ok=True)
    model_path, data_path = _reserve_pair(tmp_dir, "gen_zarvo_" + safe_ts)
    status = None
    try:
        status = _insight_run(args, model_path, data_path)
        return status
    finally:
        if status != 0:
            _drop_empty(model_path, data_path)


def _insight_run(args, model_path, data_path):
    # Generate into the reserved pair, solve it, explain the solution; the exit status.
    prompt = args.prompt
    provider = getattr(args, "provider", None)
    llm_model = getattr(args, "llm_model", None)
    iterations = getattr(args, "iterations", 5)
    solver_key = "gurobi" if getattr(args, "solver", "highs") == "gurobi" else "scipy"
    try:
        gen_kwargs = _model_kwargs(llm_model, provider)
        generative_solve(
            prompt, str(model_path), str(data_path),
            iterations=iterations, return_statistics=True, **gen_kwargs,
        )
    except Exception as error:
        print(f"Error during generation: {error}", file=sys.stderr)
        return 4

    try:
        with _stdout_to_stderr():
            results = _run_solve(model_path, data_path, solver_key)
    except Exception as error:
        print(f"Error solving generated model: {error}", file=sys.stderr)
        return 1

    sol_text = _to_json(results)
    feedback_prompt = (
        "Translate the following optimization solution into clear, non-technical language "
        "targeting a lay user. Include key findings and suggested next steps.\n\nSolution:\n"
        + sol_text
    )
    try:
        fb_kwargs = _model_kwargs(llm_model, provider)
        feedback = generative_feedback(
            feedback_prompt, str(model_path), str(data_path), **fb_kwargs
        )
    except Exception as error:
        print(f"Error during feedback/translation: {error}", file=sys.stderr)
        return 4

    if isinstance(feedback, dict):
        summary = (
            feedback.get("feedback")
            or feedback.get("summary")
            or json.dumps(feedback, indent=2)
        )
    else:
        summary = str(feedback)

    md = "# GenAI Insight\n\n"
    md += "## Problem Description\n\n"
    md += prompt + "\n\n"
    md += "## Insight\n\n"
    md += summary + "\n"

    out_file = getattr(args, "out_file", None)
    if out_file:
        _write_text(Path(out_file), md)
    else:
        print(md)
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    if argv is not None and type(argv) is not list:
        raise TypeError(
            f"Argument 'argv' has incorrect type (expected list, got {type(argv).__name__})"
        )
    args = _build_parser().parse_args(argv)

    if not args.command:
        return _ide_command(False)
    if args.command == "ide":
        return _ide_command(getattr(args, "debug", False))
    if args.command == "solve":
        return _solve_command(args)
    if args.command == "genai":
        genai_cmd = getattr(args, "genai_cmd", None)
        if genai_cmd == "insight":
            return _insight_command(args)
        if genai_cmd == "list-models":
            return _list_models_command(args)
        if genai_cmd == "list-methods":
            return _list_methods_command()
        if genai_cmd == "generate":
            return _generate_command(args)
        if genai_cmd == "ask":
            return _ask_command(args)
    print("Unknown command", file=sys.stderr)
    return 2


#: The exit status of a run stopped by Ctrl-C: 128 + SIGINT, as shells report it.
INTERRUPTED_STATUS = 130


def _one_blas_thread() -> None:
    """Asks numpy's OpenBLAS for one thread unless the environment says otherwise.

    When numpy loads, OpenBLAS starts a thread per core, and those threads spin for a
    while before they sleep: on the cores that the build's worker threads need, just when
    the build starts. The command does no dense linear algebra. Only before numpy is
    loaded (the process's own start); a caller's process is left as it is.
    """
    if "numpy" not in sys.modules:
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


#: Set by `run`: the command runs in a process of its own, whose settings it may choose.
_OWN_PROCESS = False

#: The allocator settings of `_keep_freed_memory`: (glibc's mallopt parameter, value, the
#: name of the same setting in glibc's environment, read at a process's start).
MALLOC_SETTINGS = (
    (-8, 1, "MALLOC_ARENA_MAX"),                # M_ARENA_MAX: one arena
    (-3, 32 << 20, "MALLOC_MMAP_THRESHOLD_"),   # M_MMAP_THRESHOLD: blocks up to 32 MB from the heap
    (-2, 64 << 20, "MALLOC_TOP_PAD_"),          # M_TOP_PAD: 64 MB kept at the heap's top
)


def _keep_freed_memory() -> None:
    """Lets the solve's later copies reuse the memory its build freed (glibc only).

    By default the build's worker threads allocate in malloc arenas of their own, and
    every block above a threshold is mapped and unmapped one by one, so most memory the
    build frees goes back to the kernel, and HiGHS's copy of the model then touches new
    pages: one fault per 4 kB, about 40 % of the time to the solver on a large LP. With one
    arena, blocks up to 32 MB from the heap and 64 MB kept at the heap's top, those copies
    land on pages the build has freed. Set only for `zarvo solve` in its own short process;
    a caller's process (a server, the IDE) keeps its allocator as it is.
    """
    try:
        os.confstr("CS_GNU_LIBC_VERSION")  # raises where the C library is not glibc
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (AttributeError, OSError, ValueError):
        return
    for parameter, value, _name in MALLOC_SETTINGS:
        mallopt(parameter, value)


def run(argv: Optional[list[str]] = None) -> int:
    """The `zarvo` program: `main`, and Ctrl-C ends it with one line and status 130.

    `main` lets an interrupt pass, as every command does; only the process entry turns it
    into the line on standard error, without a traceback.
    """
    global _OWN_PROCESS
    _OWN_PROCESS = True
    _one_blas_thread()
    try:
        return main(argv)
    except KeyboardInterrupt:
        try:
            sys.stdout.flush()
        except Exception:  # a closed or broken stream has nothing left to write
            pass
        print("Interrupted.", file=sys.stderr)
        return INTERRUPTED_STATUS


if __name__ == "__main__":
    raise SystemExit(run())
