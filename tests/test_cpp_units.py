"""Builds and runs the C++ unit tests (GoogleTest) as part of the suite, once, under
AddressSanitizer and UndefinedBehaviorSanitizer: a memory error or undefined behaviour
in the core fails the run."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "cpp-tests-sanitized"


def test_cpp_unit_tests():
    if shutil.which("cmake") is None:
        pytest.skip("cmake not available")
    configure = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DZARVO_PYTHON=OFF", "-DZARVO_TESTS=ON",
         "-DZARVO_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
        capture_output=True, text=True)
    if configure.returncode != 0:
        if os.environ.get("ZARVO_REQUIRE_CPP_TESTS"):
            pytest.fail("configuring the C++ tests failed:\n" + configure.stdout + configure.stderr)
        pytest.skip("GoogleTest not available")
    build = subprocess.run(["cmake", "--build", str(BUILD), "-j", str(os.cpu_count() or 2)],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-5000:] + build.stderr[-5000:]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    run = subprocess.run([str(BUILD / "zarvo_cpp_tests"), "--gtest_brief=1"],
                         capture_output=True, text=True, env=env)
    sys.stdout.write(run.stdout[-3000:])
    assert run.returncode == 0, run.stdout[-10000:] + run.stderr[-3000:]
