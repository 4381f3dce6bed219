"""Fixtures shared by the test modules."""

from __future__ import annotations

import pytest

import fake_llm


@pytest.fixture
def llm(monkeypatch: pytest.MonkeyPatch):
    """A fake LLM service on 127.0.0.1 with the SDKs of this process pointed at it; the
    generative package reads a stand-in grammar."""
    from zarvo.genai import _workflows

    server, thread, watchdog = fake_llm.start(monkeypatch)
    monkeypatch.setattr(_workflows, "_grammar", lambda: "GRAMMAR-TEXT")
    try:
        yield server
    finally:
        fake_llm.stop(server, thread, watchdog)
