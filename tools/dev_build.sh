#!/usr/bin/env bash
# Incremental developer build: compiles the extension module into build/dev
# and drops it into src/zarvo, so that `PYTHONPATH=src python -m pytest` runs
# against the working tree without reinstalling the package.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DPython_EXECUTABLE="$($py -c 'import sys; print(sys.executable)')" \
  -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" -DZARVO_TESTS=${ZARVO_TESTS:-OFF} >/dev/null
cmake --build build/dev -j "${JOBS:-$(nproc)}"
so=$(ls build/dev/_native*.so)
cp "$so" "src/zarvo/.tmp_native.so" && mv "src/zarvo/.tmp_native.so" "src/zarvo/$(basename "$so")"
