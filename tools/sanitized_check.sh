#!/usr/bin/env bash
# Builds the C++ unit tests and the extension module with AddressSanitizer and UBSan
# (one build folder, so the core library is compiled once for both), runs the unit
# tests, then the extension over the examples, the models of the end-to-end and parser
# tests, and a seeded fuzz of the parser and both back ends. Any sanitizer report fails
# the run. The test suite builds and runs the same unit tests without sanitizers.
#   tools/sanitized_check.sh [fuzz seconds, default 90]
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python}
build=build/cpp-tests-sanitized
cmake -S . -B "$build" -DZARVO_PYTHON=ON -DZARVO_TESTS=ON -DZARVO_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$($py -c 'import sys; print(sys.executable)')" \
  -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target zarvo_cpp_tests _native >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/zarvo_cpp_tests" --gtest_brief=1
ZARVO_SANITIZED_NATIVE=$(ls "$PWD/$build"/_native*.so)
# CPython is not instrumented: the ASan runtime comes first, with libstdc++ loaded at
# start so that the runtime finds the C++ exception functions it wraps; CPython keeps
# memory to the end on purpose, so leaks are not reported.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ZARVO_SANITIZED_NATIVE LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
PYTHONPATH="tools${PYTHONPATH:+:$PYTHONPATH}" $py -m pytest -q -p sanitized_native -p no:cacheprovider \
  tests/test_e2e_exact.py tests/test_e2e_logic.py tests/test_e2e_linear.py tests/test_parser_model.py \
  tests/test_parser_data.py tests/test_error_lines.py tests/test_gurobi_data.py tests/test_declared_index_reads.py
$py tools/sanitized_fuzz.py --seconds "${1:-90}" >/dev/null
