"""Loads the extension module built with AddressSanitizer and UBSan in place of the
installed one, so that everything that imports `zarvo._native` afterwards runs the
sanitized build.

The module's path comes from ZARVO_SANITIZED_NATIVE. Import this module before any
other part of zarvo: as a pytest plugin (`-p sanitized_native` with this folder on
PYTHONPATH) or at the top of a script. The interpreter itself is not instrumented,
so the ASan runtime must be preloaded (LD_PRELOAD of `gcc -print-file-name=libasan.so`)
and leak detection turned off (ASAN_OPTIONS=detect_leaks=0): CPython keeps memory
to the end on purpose.
"""

import importlib.util
import os
import sys

import zarvo

_path = os.environ.get("ZARVO_SANITIZED_NATIVE")
if not _path or not os.path.isfile(_path):
    raise SystemExit(f"ZARVO_SANITIZED_NATIVE does not name the sanitized extension: {_path!r}")
if "zarvo._native" in sys.modules:
    raise SystemExit("zarvo._native was imported before the sanitized build could replace it")
_spec = importlib.util.spec_from_file_location("zarvo._native", _path)
_module = importlib.util.module_from_spec(_spec)
sys.modules["zarvo._native"] = _module
_spec.loader.exec_module(_module)
zarvo._native = _module
