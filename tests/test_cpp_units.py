"""Builds and runs the C++ unit tests (GoogleTest) as part of the suite, in a plain
Release build of their own under build/cpp-tests (kept, so that a later run only
compiles what changed). The same tests under AddressSanitizer and UBSan run in
.ci/run (tools/sanitized_check.sh)."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "cpp-tests"


def cache_entries(build: pathlib.Path) -> dict[str, str]:
    """NAME -> value of a build folder's CMakeCache.txt."""
    entries = {}
    for line in (build / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace").splitlines():
        name, sep, value = line.partition("=")
        if sep and not line.startswith(("#", "//")):
            entries[name.partition(":")[0]] = value
    return entries


def core_archive_to_reuse() -> tuple[pathlib.Path, dict[str, str]] | None:
    """The core archive that another build of this tree made (the one pip install makes
    under build/<wheel tag>, or a developer build), where it is a plain Release build
    newer than every file it is compiled from; None where there is no such archive."""
    inputs = [ROOT / "CMakeLists.txt", ROOT / "src" / "zarvo" / "_checked_solve.py",
              *(p for p in (ROOT / "cpp").rglob("*") if p.is_file())]
    newest_input = max(p.stat().st_mtime for p in inputs)
    found = []
    for archive in (ROOT / "build").glob("*/libzarvo_core.a"):
        build = archive.parent
        if build.name.startswith("cpp-tests") or not (build / "CMakeCache.txt").is_file():
            continue
        entries = cache_entries(build)
        if (entries.get("CMAKE_BUILD_TYPE") == "Release" and entries.get("ZARVO_SANITIZE", "OFF") == "OFF"
                and not entries.get("ZARVO_CORE_ARCHIVE") and entries.get("CMAKE_CXX_COMPILER")
                and archive.stat().st_mtime > newest_input):
            found.append((archive.stat().st_mtime, archive, entries))
    if not found:
        return None
    _, archive, entries = max(found)
    return archive, entries


def test_cpp_unit_tests():
    if shutil.which("cmake") is None:
        pytest.skip("cmake not available")
    # The core compiled once: the unit tests link the archive that installing the package
    # built (with the same compiler), where it is up to date; otherwise this build
    # compiles the core itself.
    reuse = core_archive_to_reuse()
    options = ["-DZARVO_CORE_ARCHIVE="]
    if reuse:
        archive, entries = reuse
        options = [f"-DZARVO_CORE_ARCHIVE={archive}", f"-DCMAKE_CXX_COMPILER={entries['CMAKE_CXX_COMPILER']}"]
    configure = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DZARVO_PYTHON=OFF", "-DZARVO_TESTS=ON",
         "-DZARVO_SANITIZE=OFF", "-DCMAKE_BUILD_TYPE=Release", *options],
        capture_output=True, text=True)
    if configure.returncode != 0:
        if os.environ.get("ZARVO_REQUIRE_CPP_TESTS"):
            pytest.fail("configuring the C++ tests failed:\n" + configure.stdout + configure.stderr)
        pytest.skip("GoogleTest not available")
    # Every core: this test is put first in the run (conftest.py), so the compile
    # overlaps with the Python tests of the other workers.
    build = subprocess.run(["cmake", "--build", str(BUILD), "-j", str(os.cpu_count() or 2)],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-5000:] + build.stderr[-5000:]
    run = subprocess.run([str(BUILD / "zarvo_cpp_tests"), "--gtest_brief=1"],
                         capture_output=True, text=True)
    sys.stdout.write(run.stdout[-3000:])
    assert run.returncode == 0, run.stdout[-10000:] + run.stderr[-3000:]
