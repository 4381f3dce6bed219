"""The generative package against a fake LLM service on 127.0.0.1 (tests/fake_llm.py).

The real SDKs (openai, google-genai, ollama) talk to one small threaded HTTP server that
speaks the three providers' endpoints and answers chat requests with canned texts.
"""

from __future__ import annotations

import json
import subprocess
import sys
import threading

import pytest

import zarvo
from fake_llm import SECRET, FakeLLMHandler, answer, free_port, point_sdks_at, reject_key
from zarvo.genai import (
    GenerativeError,
    LLMProvider,
    generative_feedback,
    generative_solve,
    list_gemini_models,
    list_ollama_models,
    list_openai_models,
)
from zarvo.genai import _workflows
from zarvo.genai._workflows import extract_model_and_data

pytest.importorskip("openai")
pytest.importorskip("google.genai")
pytest.importorskip("ollama")

PROVIDERS = ["openai", "google", "ollama"]
GOOD_MODEL = "dvar float+ x;\nminimize x;\nsubject to { x >= lo; }"
GOOD_DATA = "lo = 3;"
BROKEN_MODEL = "dvar float+ x\nminimize x;"


@pytest.fixture
def fake_solve(monkeypatch: pytest.MonkeyPatch):
    """`zarvo.solve` stand-in: a SemanticError for the broken model, optimal otherwise."""
    semantic_error = pytest.importorskip("zarvo.diagnostics").SemanticError
    calls: list[tuple[str, str | None, str]] = []

    def solve(model_path, data_path=None, solver="scipy"):
        calls.append((model_path, data_path, solver))
        print("solver chatter")  # must not reach standard output
        text = open(model_path, encoding="utf-8").read()
        if text == BROKEN_MODEL + "\n":
            raise semantic_error("Syntax error: expected ';'", 1)
        if data_path is None:
            return {"status": "INFEASIBLE", "objective_value": None, "message": "no data"}
        return {"status": "OPTIMAL", "objective_value": 3.0, "solution": {"x": 3.0}}

    monkeypatch.setattr(zarvo, "solve", solve, raising=False)
    return calls


@pytest.mark.parametrize("provider", PROVIDERS)
def test_repair_loop_writes_final_pair_and_statistics(llm, fake_solve, tmp_path, provider,
                                                      capsys):
    llm.answers = ["Sorry, no model today.", answer(BROKEN_MODEL, GOOD_DATA),
                   answer(GOOD_MODEL), answer(GOOD_MODEL, GOOD_DATA), "unused"]
    model_file = tmp_path / "new" / "sub" / "gen.mod"
    data_file = tmp_path / "new" / "gen.dat"

    stats = generative_solve("Minimise x with x at least 3.", str(model_file), str(data_file),
                             iterations=5, return_statistics=True, llm_provider=provider)

    assert model_file.read_text(encoding="utf-8") == GOOD_MODEL + "\n"
    assert data_file.read_text(encoding="utf-8") == GOOD_DATA + "\n"
    assert json.loads(json.dumps(stats)) == stats and type(stats) is dict
    assert stats["provider"] == provider and stats["success"] is True
    assert stats["model"] == {"openai": "gpt-5", "google": "gemini-2.5-flash",
                              "ollama": "llama3.2"}[provider]
    assert stats["iterations_used"] == 4 and stats["final_status"] == "OPTIMAL"
    assert stats["objective_value"] == 3.0
    assert [h["outcome"] for h in stats["history"]] == [
        "format_error", "model_error", "not_optimal", "optimal"]
    assert "expected ';'" in stats["history"][1]["error"]
    assert [c[1] for c in fake_solve] == [str(data_file), None, str(data_file)]
    assert all(c[2] == "scipy" for c in fake_solve)
    assert llm.answers == ["unused"]
    assert capsys.readouterr().out == ""

    chats = [body for method, _, body in llm.requests if method == "POST"]
    # The whole conversation goes back each time, with the failure to repair last.
    last = json.dumps(chats[-1])
    for fragment in ("GRAMMAR-TEXT", "Minimise x", "no model code block", "expected ';'",
                     "no optimal solution"):
        assert fragment in last
    assert SECRET not in json.dumps(chats)


def test_feedback_reads_files_and_returns_text(llm, tmp_path):
    model_file, data_file = tmp_path / "m.mod", tmp_path / "m.dat"
    model_file.write_text("dvar float+ café;", encoding="utf-8")
    data_file.write_text("n = 4;", encoding="utf-8")
    llm.answers = ["  The model minimises nothing.  "]

    result = generative_feedback("Explain it.", str(model_file), str(data_file),
                                 model_name="my-model", llm_provider="ollama")

    assert result["feedback"] == "The model minimises nothing."
    assert (result["provider"], result["model"]) == ("ollama", "my-model")
    assert json.loads(json.dumps(result)) == result
    sent = json.dumps([body for method, _, body in llm.requests if method == "POST"],
                      ensure_ascii=False)
    assert "Explain it." in sent and "café" in sent and "n = 4;" in sent


@pytest.mark.parametrize("lister, prefix, expected", [
    (list_openai_models, None, ["gpt-4o", "gpt-5", "o3"]),
    (list_openai_models, "gpt-", ["gpt-4o", "gpt-5"]),
    (list_gemini_models, "gemini", ["gemini-2.5-flash", "gemini-2.5-pro"]),
    (list_ollama_models, None, ["llama3.2:latest", "qwen3:8b"]),
    (list_ollama_models, "zzz", []),
])
def test_listers(llm, lister, prefix, expected):
    result = lister(prefix=prefix) if prefix else lister()
    assert type(result) is list and result == expected


def test_provider_enumeration():
    assert [p.value for p in LLMProvider] == ["openai", "google", "ollama"]


def test_no_working_model_is_an_error_with_statistics(llm, fake_solve, tmp_path):
    llm.answers = [answer(BROKEN_MODEL, GOOD_DATA)] * 2
    model_file, data_file = tmp_path / "a.mod", tmp_path / "a.dat"
    with pytest.raises(GenerativeError, match="No working model after 2 iteration") as info:
        generative_solve("p", model_file, data_file, iterations=2, return_statistics=True)
    stats = info.value.statistics
    assert stats["success"] is False and stats["iterations_used"] == 2
    assert stats["final_status"] == "model_error"
    assert model_file.read_text(encoding="utf-8") == BROKEN_MODEL + "\n"  # last attempt kept


@pytest.mark.parametrize("provider, variable", [("openai", "OPENAI_API_KEY"),
                                                ("google", "GEMINI_API_KEY")])
def test_missing_key_names_provider_and_variable(llm, monkeypatch, tmp_path, provider,
                                                 variable):
    monkeypatch.delenv(variable)
    with pytest.raises(GenerativeError, match=variable):
        generative_solve("p", tmp_path / "a.mod", tmp_path / "a.dat", llm_provider=provider)
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("lister, setting", [
    (list_openai_models, "OPENAI_BASE_URL"),
    (list_gemini_models, "GOOGLE_GEMINI_BASE_URL"),
    (list_ollama_models, "OLLAMA_HOST"),
])
def test_unreachable_service(monkeypatch, lister, setting):
    base = f"http://127.0.0.1:{free_port()}"  # nothing listens there
    point_sdks_at(monkeypatch, base)
    with pytest.raises(GenerativeError, match="Cannot reach") as info:
        lister()
    assert setting in str(info.value) and SECRET not in str(info.value)


@pytest.mark.parametrize("provider, module, package", [
    ("openai", "openai", "openai"),
    ("google", "google.genai", "google-genai"),
    ("ollama", "ollama", "ollama"),
])
def test_missing_sdk_names_the_extra(monkeypatch, tmp_path, provider, module, package):
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    monkeypatch.setattr(_workflows, "_grammar", lambda: "")
    with pytest.raises(GenerativeError, match=r"pip install 'zarvo\[genai\]'") as info:
        generative_solve("p", tmp_path / "a.mod", tmp_path / "a.dat", llm_provider=provider)
    assert package in str(info.value)


def test_package_imports_without_any_sdk():
    code = ("import sys\n"
            "for name in ('openai', 'google', 'google.genai', 'ollama'):\n"
            "    sys.modules[name] = None\n"
            "import zarvo, zarvo.genai._strategy_base as base\n"
            "assert callable(zarvo.generative_solve) and callable(base.list_ollama_models)\n")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_overlapping_solves_restore_standard_output():
    # Generations in two threads whose solves overlap: A enters, B enters, A leaves,
    # B leaves. Standard output must be back to the original afterwards.
    original = sys.stdout
    a_in, b_in, a_out = threading.Event(), threading.Event(), threading.Event()

    def first():
        with _workflows._stdout_to_stderr():
            a_in.set()
            b_in.wait(5)
        a_out.set()

    def second():
        a_in.wait(5)
        with _workflows._stdout_to_stderr():
            b_in.set()
            a_out.wait(5)

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert sys.stdout is original


def test_rejected_key_is_not_echoed(llm, monkeypatch):
    monkeypatch.setattr(FakeLLMHandler, "do_GET", reject_key)
    with pytest.raises(GenerativeError, match="OPENAI_API_KEY") as info:
        list_openai_models()
    assert SECRET not in str(info.value)


@pytest.mark.parametrize("kwargs, error", [
    ({"iterations": 0}, ValueError),
    ({"llm_provider": "gemini"}, ValueError),
    ({"iterations": "3"}, TypeError),
])
def test_argument_errors(tmp_path, kwargs, error):
    with pytest.raises(error):
        generative_solve("p", tmp_path / "a.mod", tmp_path / "a.dat", **kwargs)


def test_same_path_for_model_and_data_is_refused(tmp_path):
    with pytest.raises(ValueError, match="same path"):
        generative_solve("p", tmp_path / "a.txt", tmp_path / "." / "a.txt")


def test_missing_grammar_is_a_clear_error(monkeypatch):
    monkeypatch.setattr(_workflows, "_GRAMMAR_RESOURCE", ("grammars", "absent.md"))
    with pytest.raises(GenerativeError, match="grammar"):
        _workflows._grammar()


@pytest.mark.parametrize("answer, expected", [
    ("```mod\nM\n```\n```dat\nD\n```", ("M", "D")),
    ("```dat\nD\n```\ntext\n```opl model\nM\n```", ("M", "D")),
    ("```\nM\n```\n```\nD\n```", ("M", "D")),
    ("```opl\nM\n```", ("M", "")),
    ("```mod\nM\n```\n```dat\n```", ("M", "")),
    ("no code at all", None),
    ("```dat\nD\n```", None),
])
def test_extract_model_and_data(answer, expected):
    assert extract_model_and_data(answer) == expected
