"""The assistant MCP server "Tavrin MCP" (zarvo._tavrin_mcp).

The first part calls the module's functions in this process with stand-ins for the
generative package; the second starts the server as a subprocess, drives it with the
SDK's client over standard input and output, and lets the real provider SDKs talk to the
fake LLM service of tests/fake_llm.py.
"""

from __future__ import annotations

import asyncio
import collections
import json
import os
import sys
import tempfile
import threading
import types
from pathlib import Path

import anyio
import pytest

import zarvo
from zarvo import _tavrin_mcp as server

import fake_llm
from fake_llm import SECRET, FakeLLMHandler, answer, reject_key
from gurobi_route import requires_gurobi
from mcp_session import connect, error, text, texts, value

pytest.importorskip("openai")
pytest.importorskip("ollama")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
KNAPSACK = ((EXAMPLES / "knapsack.mod").read_text(encoding="utf-8"),
            (EXAMPLES / "knapsack.dat").read_text(encoding="utf-8"))

TOOLS = ["list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool",
         "ask_tool", "insight_tool"]

FEEDBACK_REQUEST = (
    "Translate the following optimization solution into clear, non-technical language for a "
    "lay user. Include key findings and suggested next steps.\n\nSolution:\n")


class _Str(str):
    pass


# ---------------------------------------------------------------- in this process


def test_tool_table_and_descriptions():
    tools = asyncio.run(server.mcp.list_tools())
    assert [t.name for t in tools] == TOOLS and server.mcp.name == "Tavrin MCP"
    schema = {t.name: t.input_schema for t in tools}
    assert {name: schema[name].get("required", []) for name in TOOLS} == {
        "list_providers_tool": [], "list_models_tool": [], "list_methods_tool": [],
        "generate_tool": ["prompt", "model_file", "data_file"],
        "ask_tool": ["prompt", "model_file", "data_file"], "insight_tool": ["prompt"]}
    defaults = {name: {p: prop.get("default") for p, prop in schema[name]["properties"].items()
                       if "default" in prop} for name in TOOLS}
    assert defaults["list_models_tool"] == {"provider": "openai", "prefix": None}
    assert defaults["generate_tool"] == {"llm_model": None, "provider": None, "iterations": 5}
    assert defaults["ask_tool"] == {"llm_model": None, "provider": None}
    assert defaults["insight_tool"] == {"provider": None, "llm_model": None, "iterations": 5,
                                        "solver": "highs"}
    assert list(schema["insight_tool"]["properties"]) == [
        "prompt", "provider", "llm_model", "iterations", "solver"]

    by_name = {t.name: t.description for t in tools}
    assert by_name["list_providers_tool"] == (
        "Return supported LLM provider identifiers.\n\n"
        "    Returns a list of canonical provider names (strings), e.g.\n"
        "    `['openai', 'google', 'ollama']`.\n\n"
        "    Returns:\n"
        "        A list of provider name strings.\n    ")
    insight_lines = by_name["insight_tool"].split("\n")
    assert len(insight_lines) == 27 and insight_lines[-1] == "    "
    assert insight_lines[0] == (
        "Generate, solve, and provide insights on an optimization problem from a prompt.")
    blanks = [len(line) - len(line.lstrip(" ")) for line in insight_lines[:-1] if line]
    assert blanks == [0, 4, 4, 4, 4, 8, 12, 12, 12, 12, 12, 12, 8,
                      16, 20, 20, 16, 20, 20, 16, 20, 20, 20]
    assert insight_lines[18] == ("                    the prefix ``zarvo_mcp_``. Example on "
                                 "macOS: ``/var/folders/.../T/zarvo_mcp_*``.")
    for name, first_line in [
            ("list_models_tool", "List available LLM models for a provider."),
            ("list_methods_tool", "List available generative method choices."),
            ("generate_tool", "Generate an OPL model and data file from a natural-language "
                              "prompt."),
            ("ask_tool", "Ask an LLM for feedback on an existing OPL model and data file.")]:
        assert by_name[name].split("\n")[0] == first_line
        assert by_name[name].split("\n")[1] == "" and by_name[name].endswith("\n    ")
    assert "OPENAI_API_KEY" in by_name["generate_tool"]


def test_ask_tool_description_line_by_line():
    tools = asyncio.run(server.mcp.list_tools())
    description = {t.name: t.description for t in tools}["ask_tool"]
    assert description.split("\n") == [
        "Ask an LLM for feedback on an existing OPL model and data file.",
        "",
        "    The tool reads the model and data from the supplied filesystem paths",
        "    and sends a feedback request to the configured LLM provider. The",
        "    returned value may be a plain string (text feedback) or a structured",
        "    dictionary containing richer metadata (for example, score, suggested",
        "    edits, or structured comments) depending on the backend.",
        "",
        "    Args:",
        "        prompt: Question or feedback request about the supplied model/data pair.",
        "        model_file: Path to an existing `.mod` file (read by the tool).",
        "        data_file: Path to an existing `.dat` file (read by the tool).",
        "        llm_model: Optional model name to use.",
        "        provider: Optional LLM provider.",
        "",
        "    Returns:",
        "        A feedback string or a structured dictionary, backend-dependent.",
        "",
        "    Raises:",
        "        Exceptions from file I/O or the LLM client are propagated.",
        "    "]


def test_methods_table_is_handed_out_itself():
    methods = server.list_methods_tool()
    assert methods is server.METHODS and server.list_methods_tool() is methods
    assert len(methods) == 7 and all(type(pair) is tuple for pair in methods)
    assert methods[0] == ("Morvask", "zarvo_generative")
    assert methods[-1] == ("Reflexion", "zarvo_reflexion")


@pytest.mark.parametrize("provider, expected", [
    (None, "openai"), ("", "openai"), ("openai", "openai"), (" Google\n", "google"),
    ("GEMINI", "google"), ("\tgemini ", "google"), ("OLLAMA", "ollama")])
def test_provider_names(provider, expected):
    assert server._normalize_provider(provider) == expected


@pytest.mark.parametrize("provider", ["  Claude\n", "   ", "gemini-pro"])
def test_unsupported_provider_is_named_as_given(provider):
    with pytest.raises(ValueError) as info:
        server._normalize_provider(provider)
    assert str(info.value) == (f"Unsupported provider '{provider}'. "
                               "Expected one of: gemini, google, ollama, openai.")


@pytest.mark.parametrize("llm_model, provider, expected", [
    (None, None, {}),
    ("", "", {}),
    ("gpt-5", None, {"model_name": "gpt-5"}),
    (" my model ", None, {"model_name": " my model "}),
    (None, "GEMINI ", {"llm_provider": "google"}),
    ("m", "ollama", {"model_name": "m", "llm_provider": "ollama"}),
])
def test_llm_keywords(llm_model, provider, expected):
    kwargs = server._build_llm_kwargs(llm_model=llm_model, provider=provider)
    assert kwargs == expected and list(kwargs) == list(expected)


def test_llm_keywords_refuse_a_blank_provider_even_with_a_model():
    with pytest.raises(ValueError, match="Unsupported provider '  '"):
        server._build_llm_kwargs(llm_model="gpt-5", provider="  ")


class _Recorder:
    """Stand-in for the generators and the feedback call: records each call with the
    thread it ran on, and answers with `result` (or raises it)."""

    def __init__(self, result=None):
        self.calls: list[tuple[tuple, dict, int]] = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs, threading.get_ident()))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.fixture
def sync_only(monkeypatch):
    generate = _Recorder({"success": True})
    monkeypatch.setattr(server, "generative_solve", generate)
    monkeypatch.setattr(server, "_try_import_brisel", lambda: None)
    return generate


@pytest.fixture
def async_present(monkeypatch):
    calls = []
    outcome = {"result": {"async": True}}

    async def generative_solve_async(*args, **kwargs):
        loop = asyncio.get_running_loop()
        calls.append((args, kwargs, threading.get_ident(), loop))
        if isinstance(outcome["result"], BaseException):
            raise outcome["result"]
        return outcome["result"]

    monkeypatch.setattr(server, "_try_import_brisel", lambda: generative_solve_async)
    sync = _Recorder({"sync": True})
    monkeypatch.setattr(server, "generative_solve", sync)
    return types.SimpleNamespace(calls=calls, outcome=outcome, sync=sync)


@pytest.mark.parametrize("arguments, keywords", [
    ({}, {"iterations": 5, "return_statistics": True}),
    ({"llm_model": "", "provider": ""}, {"iterations": 5, "return_statistics": True}),
    ({"provider": " GEMINI ", "iterations": 2.9},
     {"iterations": 2, "return_statistics": True, "llm_provider": "google"}),
    ({"llm_model": "llama3.2", "provider": "ollama", "iterations": 0},
     {"iterations": 0, "return_statistics": True, "model_name": "llama3.2",
      "llm_provider": "ollama"}),
])
def test_generation_without_the_async_generator(sync_only, arguments, keywords):
    assert server.generate_tool("p", "m.mod", "d.dat", **arguments) == {"success": True}
    [(args, kwargs, thread)] = sync_only.calls
    assert args == ("p", "m.mod", "d.dat") and kwargs == keywords
    assert thread != threading.get_ident()


@pytest.mark.parametrize("arguments, model_name, provider", [
    ({}, "gpt-5", "openai"),
    ({"provider": "ollama"}, "gpt-5", "ollama"),
    ({"provider": "Gemini", "llm_model": "gemini-2.5-pro"}, "gemini-2.5-pro", "google"),
])
def test_generation_with_the_async_generator(async_present, arguments, model_name, provider):
    assert server.generate_tool("p", "m.mod", "d.dat", **arguments) == {"async": True}
    [(args, kwargs, thread, loop)] = async_present.calls
    assert args == ("p", "m.mod", "d.dat")
    assert kwargs == {"model_name": model_name, "iterations": 5, "return_statistics": True,
                      "llm_provider": provider}
    assert list(kwargs) == ["model_name", "iterations", "return_statistics", "llm_provider"]
    assert thread != threading.get_ident() and loop.is_closed()
    assert async_present.sync.calls == []


def test_a_failing_async_generator_is_not_replaced_by_the_sync_one(async_present):
    failure = RuntimeError("service down")
    async_present.outcome["result"] = failure
    with pytest.raises(RuntimeError) as info:
        server.generate_tool("p", "m.mod", "d.dat")
    assert info.value is failure and async_present.sync.calls == []


@pytest.mark.parametrize("path", ["sync", "async"])
@pytest.mark.parametrize("returned, message", [
    (None, None),
    ([1], "Expected dict, got list"),
    (collections.OrderedDict(a=1), "Expected dict, got OrderedDict"),
])
def test_generation_results_must_be_plain_mappings(request, path, returned, message):
    if path == "sync":
        request.getfixturevalue("sync_only").result = returned
    else:
        request.getfixturevalue("async_present").outcome["result"] = returned
    if message is None:
        assert server.generate_tool("p", "m.mod", "d.dat") is None
    else:
        with pytest.raises(TypeError, match=message):
            server.generate_tool("p", "m.mod", "d.dat")


@pytest.mark.parametrize("call, message", [
    (lambda: server.generate_tool("p", "m", "d", iterations="5"),
     "Argument 'iterations' has incorrect type (expected int, got str)"),
    (lambda: server.generate_tool(_Str("p"), "m", "d"),
     "Argument 'prompt' has incorrect type (expected str, got _Str)"),
    (lambda: server.generate_tool("p", "m", None),
     "Argument 'data_file' has incorrect type (expected str, got NoneType)"),
    (lambda: server.ask_tool("p", "m", "d", llm_model=5),
     "Argument 'llm_model' has incorrect type (expected str, got int)"),
    (lambda: server.list_models_tool(provider=3),
     "Argument 'provider' has incorrect type (expected str, got int)"),
    (lambda: server.list_models("openai", prefix=1.5),
     "Argument 'prefix' has incorrect type (expected str, got float)"),
])
def test_arguments_of_the_wrong_kind(sync_only, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message and sync_only.calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: server._generate_with_best_available_backend("p", "m", "d", 5),
     "_generate_with_best_available_backend() takes 3 positional arguments but 4 were given"),
    (lambda: server._ask_for_feedback("p", "m", "d", None),
     "_ask_for_feedback() takes 3 positional arguments but 4 were given"),
    (lambda: server._generate_with_best_available_backend("p", "m", "d", 5, iterations=2),
     "_generate_with_best_available_backend() takes 3 positional arguments but 4 positional "
     "arguments (and 1 keyword-only argument) were given"),
    (lambda: server.generate_tool("p", "m"),
     "generate_tool() missing 1 required positional argument: 'data_file'"),
    (lambda: server.insight_tool("p", prompt="q"),
     "insight_tool() got multiple values for argument 'prompt'"),
    (lambda: server.ask_tool("p", "m", "d", model="x"),
     "ask_tool() got an unexpected keyword argument 'model'"),
])
def test_calls_of_the_wrong_shape_raise_the_interpreters_own_error(sync_only, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message and sync_only.calls == []


def test_unsupported_provider_stops_before_any_import_or_worker(monkeypatch):
    attempts = []
    monkeypatch.setattr(server, "_try_import_brisel", lambda: attempts.append("import"))
    monkeypatch.setattr(server, "_run_in_thread", lambda *a, **k: attempts.append("worker"))
    for call in (lambda: server.generate_tool("p", "m", "d", provider="claude"),
                 lambda: server.ask_tool("p", "m", "d", provider="claude")):
        with pytest.raises(ValueError, match="Unsupported provider 'claude'"):
            call()
    assert attempts == []


def test_the_async_generator_is_looked_for_at_every_call(monkeypatch):
    name = "zarvo.genai.zarvo_generative_brisel"
    assert server._try_import_brisel() is None  # not part of this installation

    async def generative_solve_async(*args, **kwargs):
        return {}

    module = types.ModuleType(name)
    module.generative_solve_async = generative_solve_async
    monkeypatch.setitem(sys.modules, name, module)
    assert server._try_import_brisel() is generative_solve_async
    monkeypatch.setitem(sys.modules, name, types.ModuleType(name))  # lacks the function
    assert server._try_import_brisel() is None


def test_worker_threads_run_each_call_apart_and_end_with_it():
    before = threading.active_count()
    seen = []

    def work(a, b, *, c):
        seen.append(threading.current_thread())
        return (a, b, c)

    assert server._run_in_thread(work, 1, 2, c=3) == (1, 2, 3)
    assert server._run_in_thread(func=lambda: None) is None
    failure = ValueError("boom")

    def fail():
        raise failure

    with pytest.raises(ValueError) as info:
        server._run_in_thread(fail)
    assert info.value is failure
    with pytest.raises(TypeError, match="multiple values for argument 'func'"):
        server._run_in_thread(work, func=work)
    server._run_in_thread(work, 1, 2, c=3)
    assert seen[0] is not seen[1] and threading.current_thread() not in seen
    assert threading.active_count() == before


def test_two_generations_at_once_run_side_by_side(monkeypatch):
    both_running = threading.Barrier(2, timeout=10)
    threads = []

    def generative_solve(prompt, *args, **kwargs):
        threads.append(threading.get_ident())
        both_running.wait()  # only passes when the two run at the same time
        return {"prompt": prompt}

    monkeypatch.setattr(server, "generative_solve", generative_solve)
    monkeypatch.setattr(server, "_try_import_brisel", lambda: None)
    results = {}
    callers = [threading.Thread(target=lambda p=p: results.update(
        {p: server.generate_tool(p, "m", "d")})) for p in ("a", "b")]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(20)
    assert results == {"a": {"prompt": "a"}, "b": {"prompt": "b"}}
    assert len(set(threads)) == 2


def test_generation_from_a_thread_that_runs_an_event_loop(sync_only):
    async def inside_a_loop():
        return server.generate_tool("p", "m", "d")

    assert asyncio.run(inside_a_loop()) == {"success": True}


@pytest.mark.parametrize("arguments, keywords", [
    ({}, {}),
    ({"llm_model": "", "provider": ""}, {}),
    ({"provider": " GEMINI "}, {"llm_provider": "google"}),
    ({"llm_model": "gpt-5", "provider": "openai"}, {"model_name": "gpt-5",
                                                     "llm_provider": "openai"}),
])
@pytest.mark.parametrize("returned", ["plain text", {"feedback": "x", "score": 3}, None])
def test_ask_hands_back_whatever_the_feedback_call_returns(monkeypatch, arguments, keywords,
                                                           returned):
    feedback = _Recorder(returned)
    monkeypatch.setattr(server, "generative_feedback", feedback)
    assert server.ask_tool("", "m.mod", "d.dat", **arguments) is returned or returned is None
    [(args, kwargs, thread)] = feedback.calls
    assert args == ("", "m.mod", "d.dat") and kwargs == keywords
    assert thread != threading.get_ident()


@pytest.mark.parametrize("provider, prefix, lister, call", [
    ("openai", None, "list_openai_models", {}),
    (None, "", "list_openai_models", {}),
    (" Gemini ", None, "list_gemini_models", {}),
    ("GOOGLE", "gem", "list_gemini_models", {"prefix": "gem"}),
    ("ollama", "", "list_ollama_models", {}),
])
def test_model_listing_picks_the_provider_lister(monkeypatch, provider, prefix, lister, call):
    listers = {name: _Recorder(["m"]) for name in ("list_openai_models", "list_gemini_models",
                                                    "list_ollama_models")}
    for name, recorder in listers.items():
        monkeypatch.setattr(server, name, recorder)
    assert server.list_models_tool(provider=provider, prefix=prefix) == ["m"]
    assert [(name, r.calls[0][:2]) for name, r in listers.items() if r.calls] == [
        (lister, ((), call))]


@pytest.mark.parametrize("returned, outcome", [((1,), "Expected list, got tuple"), (None, None)])
def test_model_listing_result_kinds(monkeypatch, returned, outcome):
    monkeypatch.setattr(server, "list_openai_models", _Recorder(returned))
    if outcome:
        with pytest.raises(TypeError, match=outcome):
            server.list_models_tool()
    else:
        assert server.list_models_tool() is None


def test_model_listing_refuses_an_unsupported_provider_without_listing(monkeypatch):
    lister = _Recorder(["m"])
    monkeypatch.setattr(server, "list_ollama_models", lister)
    with pytest.raises(ValueError, match="Unsupported provider '  mistral '"):
        server.list_models_tool(provider="  mistral ")
    assert lister.calls == []


def test_providers_come_from_the_enumeration_or_the_fixed_list(monkeypatch):
    assert server.list_providers_tool() == ["openai", "google", "ollama"]

    class Broken:
        def __iter__(self):
            yield types.SimpleNamespace(value="openai")
            raise RuntimeError("broken enumeration")

    monkeypatch.setattr(server, "LLMProvider", Broken())
    first, second = server.list_providers(), server.list_providers()
    assert first == ["openai", "google", "ollama"] and first is not second


@pytest.fixture
def insight(monkeypatch, tmp_path):
    """The insight workflow with stand-ins for generation, solve and feedback; the
    artefact directories go under tmp_path."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    record = types.SimpleNamespace(generation=[], solves=[], feedback=[],
                                   solve_result={"status": "OPTIMAL", "objective_value": 30.0},
                                   feedback_result="Take the three light items.")

    def generate(prompt, model_file, data_file, **kwargs):
        record.generation.append((prompt, model_file, data_file, kwargs))
        Path(model_file).write_text("model", encoding="utf-8")
        Path(data_file).write_text("data", encoding="utf-8")
        return {"success": True}

    def solve(model_path, data_path, solver):
        record.solves.append((model_path, data_path, solver))
        if isinstance(record.solve_result, BaseException):
            raise record.solve_result
        return record.solve_result

    def ask(prompt, model_file, data_file, **kwargs):
        record.feedback.append((prompt, model_file, data_file, kwargs))
        if isinstance(record.feedback_result, BaseException):
            raise record.feedback_result
        return record.feedback_result

    monkeypatch.setattr(server, "_generate_with_best_available_backend", generate)
    monkeypatch.setattr(server, "solve", solve)
    monkeypatch.setattr(server, "_ask_for_feedback", ask)
    return record


def test_insight_generates_solves_explains_and_reports(insight, tmp_path):
    result = server.insight_tool("Pack the knapsack.", iterations=2.7)
    assert list(result) == ["model_path", "data_path", "stats", "results", "feedback",
                            "markdown"]
    model_path, data_path = Path(result["model_path"]), Path(result["data_path"])
    assert model_path.is_absolute() and model_path.parent == data_path.parent
    assert model_path.parent.parent == tmp_path
    assert model_path.parent.name.startswith("zarvo_mcp_")
    assert model_path.name.startswith("gen_zarvo_") and model_path.suffix == ".mod"
    assert data_path.name == model_path.stem + ".dat" and len(model_path.stem) == 29
    assert model_path.exists() and data_path.exists()
    assert insight.generation == [("Pack the knapsack.", str(model_path), str(data_path),
                                   {"iterations": 2, "llm_model": None, "provider": None})]
    assert insight.solves == [(str(model_path), str(data_path), "scipy")]
    [(prompt, *paths, kwargs)] = insight.feedback
    assert prompt == FEEDBACK_REQUEST + json.dumps(insight.solve_result, indent=2,
                                                   sort_keys=True)
    assert paths == [str(model_path), str(data_path)]
    assert kwargs == {"llm_model": None, "provider": None}
    assert result["stats"] == {"success": True} and result["results"] == insight.solve_result
    assert result["feedback"] == "Take the three light items."
    assert result["markdown"] == ("# GenAI Insight\n\n## Problem Description\n\n"
                                  "Pack the knapsack.\n\n## Insight\n\n"
                                  "Take the three light items.\n")


@pytest.mark.parametrize("feedback, summary", [
    ({"feedback": "F", "summary": "S"}, "F"),
    ({"feedback": "", "summary": "S"}, "S"),
    ({"summary": "S"}, "S"),
    ({"score": 3, "notes": None}, '{\n  "score": 3,\n  "notes": null\n}'),
    ("", ""),
    (None, "None"),
])
def test_insight_summary(insight, feedback, summary):
    insight.feedback_result = feedback
    result = server.insight_tool("p")
    assert result["feedback"] == feedback
    assert result["markdown"].endswith("## Insight\n\n" + summary + "\n")


@pytest.mark.parametrize("failure, text_after", [
    (RuntimeError("HiGHS crashed"), "HiGHS crashed"), (RuntimeError(), "")])
def test_insight_folds_a_failed_solve_and_goes_on(insight, failure, text_after):
    insight.solve_result = failure
    result = server.insight_tool("p")
    assert result["results"] == {"error": "Error solving generated model: " + text_after}
    assert json.loads(insight.feedback[0][0].split("Solution:\n", 1)[1]) == result["results"]
    assert result["feedback"] == "Take the three light items."


def test_insight_folds_a_failed_explanation(insight):
    insight.feedback_result = ConnectionError("offline")
    result = server.insight_tool("p")
    assert result["feedback"] == {"error": "Error generating feedback: offline"}
    assert result["markdown"].endswith(
        '## Insight\n\n{\n  "error": "Error generating feedback: offline"\n}\n')


@pytest.mark.parametrize("solver, key", [(" GUROBI ", "gurobi"), ("", "scipy"),
                                         ("SciPy", "scipy")])
def test_insight_solver_names(insight, solver, key):
    server.insight_tool("p", solver=solver)
    assert insight.solves[0][2] == key


@pytest.mark.parametrize("solver", ["cplex", " high s ", "   "])
def test_insight_solves_an_unknown_solver_name_on_highs(insight, solver):
    server.insight_tool("p", solver=solver)
    assert insight.solves[0][2] == "scipy"


@pytest.mark.parametrize("arguments, error_type", [
    ({"iterations": "5"}, TypeError), ({"solver": None}, TypeError),
    ({"provider": 1}, TypeError)])
def test_insight_argument_errors_come_before_the_directory(insight, tmp_path, arguments,
                                                           error_type):
    with pytest.raises(error_type):
        server.insight_tool("p", **arguments)
    assert list(tmp_path.iterdir()) == []


def test_insight_generation_failure_is_the_tool_error_and_keeps_the_directory(monkeypatch,
                                                                              tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(ValueError, match="Unsupported provider 'claude'"):
        server.insight_tool("p", provider="claude")
    [directory] = tmp_path.iterdir()
    assert directory.name.startswith("zarvo_mcp_") and list(directory.iterdir()) == []


# ------------------------------------------------------ over stdio, as an agent


def _session(llm, tmp_path, module="zarvo.tavrin_mcp", **options):
    env = fake_llm.sdk_environment(llm.base_url)
    env.update(options.pop("env", {}))
    return connect(module, tmp_path / "server.err", env=env, **options)


@pytest.mark.parametrize("module", ["zarvo.tavrin_mcp", "zarvo._tavrin_mcp"])
def test_tools_and_listings_over_stdio(llm, tmp_path, module):
    async def scenario():
        async with _session(llm, tmp_path, module) as session:
            tools = (await session.list_tools()).tools
            assert [t.name for t in tools] == TOOLS
            generate = next(t for t in tools if t.name == "generate_tool").input_schema
            assert generate["required"] == ["prompt", "model_file", "data_file"]
            assert generate["properties"]["iterations"] == {
                "default": 5, "title": "Iterations", "type": "integer"}
            assert texts(await session.call_tool("list_providers_tool", {})) == [
                "openai", "google", "ollama"]
            assert texts(await session.call_tool("list_models_tool", {})) == [
                "gpt-4o", "gpt-5", "o3"]
            assert texts(await session.call_tool(
                "list_models_tool", {"provider": " Gemini", "prefix": "gemini"})) == [
                "gemini-2.5-flash", "gemini-2.5-pro"]
            assert texts(await session.call_tool("list_models_tool",
                                                 {"provider": "ollama", "prefix": ""})) == [
                "llama3.2:latest", "qwen3:8b"]
            assert value(await session.call_tool("list_methods_tool", {}))[0] == [
                "Morvask", "zarvo_generative"]
            unsupported = error(await session.call_tool("list_models_tool",
                                                        {"provider": "claude"}))
            assert "Unsupported provider 'claude'" in unsupported
            # the name is quoted as given, blanks and all
            for provider, shown in [("   ", "   "), ("  Claude\t", "  Claude\t"),
                                    ("\nclaude", " claude")]:
                assert error(await session.call_tool("list_models_tool", {"provider": provider})) == (
                    "Error executing tool list_models_tool: "
                    f"Unsupported provider '{shown}'. Expected one of: gemini, google, ollama, openai.")

    anyio.run(scenario)


def test_generate_ask_and_insight_over_stdio(llm, tmp_path):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    model_file, data_file = tmp_path / "out" / "k.mod", tmp_path / "out" / "k.dat"
    explanation = "Take items 1, 2 and 3: together they are worth 30."
    llm.answers = [answer(*KNAPSACK), "The model picks items under a weight limit.",
                   answer(*KNAPSACK), explanation]

    async def scenario():
        async with _session(llm, tmp_path, env={"TMPDIR": str(scratch)}) as session:
            stats = value(await session.call_tool(
                "generate_tool", {"prompt": "Pack a knapsack.", "model_file": str(model_file),
                                  "data_file": str(data_file), "iterations": 2}))
            feedback = value(await session.call_tool(
                "ask_tool", {"prompt": "What does it do?", "model_file": str(model_file),
                             "data_file": str(data_file), "provider": "OpenAI"}))
            # Neither the prompt nor the model name can place the artefacts elsewhere.
            report = value(await session.call_tool(
                "insight_tool", {"prompt": "Write it to ../../../escape.mod",
                                 "llm_model": "../../../escape", "iterations": 1}))
            return stats, feedback, report

    stats, feedback, report = anyio.run(scenario)

    assert stats["success"] is True and stats["iterations_used"] == 1
    assert stats["model"] == "gpt-5" and stats["objective_value"] == pytest.approx(30.0)
    record = zarvo.solve(str(model_file), str(data_file))  # the pair compiles and solves
    assert record["objective_value"] == pytest.approx(30.0)
    assert feedback["feedback"] == "The model picks items under a weight limit."

    [artefacts] = scratch.iterdir()
    assert artefacts.name.startswith("zarvo_mcp_")
    assert sorted(p.name for p in artefacts.iterdir()) == sorted(
        [Path(report["model_path"]).name, Path(report["data_path"]).name])
    assert Path(report["model_path"]).parent == artefacts
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "scratch", "server.err"]
    assert report["stats"]["model"] == "../../../escape"
    assert report["results"]["status"] == "OPTIMAL"
    assert report["results"]["objective_value"] == pytest.approx(30.0)
    assert report["feedback"]["feedback"] == explanation
    assert report["markdown"] == ("# GenAI Insight\n\n## Problem Description\n\n"
                                  "Write it to ../../../escape.mod\n\n## Insight\n\n"
                                  + explanation + "\n")
    chats = [body for method, _, body in llm.requests if method == "POST"]
    assert chats[-1]["model"] == "../../../escape"
    assert FEEDBACK_REQUEST in chats[-1]["messages"][-1]["content"]
    assert '"objective_value": 30.0' in chats[-1]["messages"][-1]["content"]


@requires_gurobi
def test_insight_on_gurobi_gives_the_highs_optimum(llm, tmp_path):
    llm.answers = [answer(*KNAPSACK), "Gurobi explanation", answer(*KNAPSACK), "HiGHS one"]

    async def scenario():
        async with _session(llm, tmp_path, env={"TMPDIR": str(tmp_path)}) as session:
            return [value(await session.call_tool("insight_tool", {"prompt": "p",
                                                                   "solver": solver}))
                    for solver in ("gurobi", "highs")]

    on_gurobi, on_highs = anyio.run(scenario)
    assert on_gurobi["results"]["objective_value"] == pytest.approx(30.0)
    assert on_gurobi["results"]["objective_value"] == pytest.approx(
        on_highs["results"]["objective_value"])


# Starts the server with the OpenAI client's timeout cut to one second and no retries, so
# that a service that does not answer times out within the test.
_SHORT_TIMEOUT_SERVER = (
    "import openai\n"
    "from zarvo.genai import _strategy_base\n"
    "_strategy_base._OpenAIProvider._make_client = (\n"
    "    lambda self: openai.OpenAI(timeout=1.0, max_retries=0))\n"
    "from zarvo.tavrin_mcp import main\n"
    "main()\n")


@pytest.mark.parametrize("failure", ["rejected key", "timeout"])
def test_provider_failures_are_one_line_errors_and_the_server_goes_on(llm, tmp_path,
                                                                      monkeypatch, failure):
    options = {}
    if failure == "rejected key":
        monkeypatch.setattr(FakeLLMHandler, "do_POST", reject_key)
        monkeypatch.setattr(FakeLLMHandler, "do_GET", reject_key)
        expected = "rejected the API key"
    else:
        llm.gate = threading.Event()  # the service takes the request and never answers
        options["code"] = _SHORT_TIMEOUT_SERVER
        expected = "timed out"
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    model_file = tmp_path / "m.mod"
    model_file.write_text(KNAPSACK[0], encoding="utf-8")

    async def scenario():
        async with _session(llm, tmp_path, env={"TMPDIR": str(scratch)},
                            **options) as session:
            messages = [
                error(await session.call_tool(
                    "generate_tool", {"prompt": "p", "model_file": str(tmp_path / "g.mod"),
                                      "data_file": str(tmp_path / "g.dat")})),
                error(await session.call_tool(
                    "ask_tool", {"prompt": "p", "model_file": str(model_file),
                                 "data_file": str(model_file)})),
                error(await session.call_tool("insight_tool", {"prompt": "p"}))]
            if failure == "rejected key":
                messages.append(error(await session.call_tool("list_models_tool", {})))
            await session.send_ping()
            assert texts(await session.call_tool("list_providers_tool", {}))
            return messages

    messages = anyio.run(scenario)
    for message in messages:
        assert expected in message and "OpenAI" in message
        assert SECRET not in message
    assert SECRET not in (tmp_path / "server.err").read_text(encoding="utf-8")
    for path in scratch.rglob("*"):
        assert path.is_dir() or SECRET not in path.read_text(encoding="utf-8")


def test_other_requests_are_answered_during_a_generation(llm, tmp_path):
    llm.gate = threading.Event()
    llm.answers = [answer(*KNAPSACK)]

    async def scenario():
        async with _session(llm, tmp_path) as session:
            outcome = {}

            async def generation():
                outcome["stats"] = value(await session.call_tool(
                    "generate_tool", {"prompt": "p", "model_file": str(tmp_path / "g.mod"),
                                      "data_file": str(tmp_path / "g.dat")}))

            with anyio.fail_after(60):
                async with anyio.create_task_group() as group:
                    group.start_soon(generation)
                    assert await anyio.to_thread.run_sync(llm.held.wait, 30)
                    await session.send_ping()
                    assert texts(await session.call_tool("list_providers_tool", {}))
                    assert value(await session.call_tool("list_methods_tool", {}))
                    assert "stats" not in outcome
                    llm.release()
            assert outcome["stats"]["success"] is True

    anyio.run(scenario)
