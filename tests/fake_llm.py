"""A fake LLM service on 127.0.0.1 for the generative package and the assistant server.

One small threaded HTTP server speaks the three providers' endpoints (OpenAI-compatible,
Google Gemini, Ollama) and answers chat requests with canned texts, so that the real SDKs
talk to it. The `llm` fixture (conftest.py) starts one per test and points the SDKs of
the test process at it; `sdk_environment` gives the same settings for a server started as
a subprocess.
"""

from __future__ import annotations

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = "sk-test-secret-0123456789"

# Variables that would send the SDKs elsewhere or to a real account.
_FOREIGN_SETTINGS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                     "all_proxy", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "OLLAMA_API_KEY")


class FakeLLM(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), FakeLLMHandler)
        self.answers: list[str] = []
        self.requests: list[tuple[str, str, dict]] = []
        # When `gate` is set to an unset Event, chat requests wait for it; `held` tells
        # that one is waiting.
        self.gate: threading.Event | None = None
        self.held = threading.Event()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"

    def next_answer(self) -> str:
        return self.answers.pop(0) if self.answers else "I cannot help."

    def handle_error(self, request, client_address) -> None:
        pass  # a client that gave up on a held request: nothing to report

    def release(self) -> None:
        if self.gate is not None:
            self.gate.set()


class FakeLLMHandler(BaseHTTPRequestHandler):
    server: FakeLLM

    def log_message(self, *args: object) -> None:
        pass

    def _send(self, body: dict) -> None:
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self) -> None:
        path = self.path.split("?")[0]
        self.server.requests.append(("GET", path, {}))
        if path == "/openai/v1/models":
            self._send({"object": "list", "data": [
                {"id": name, "object": "model", "created": 0, "owned_by": "test"}
                for name in ("o3", "gpt-5", "gpt-4o")]})
        elif path.startswith("/gemini/") and path.endswith("/models"):
            self._send({"models": [{"name": f"models/{name}"}
                                   for name in ("gemini-2.5-pro", "gemini-2.5-flash", "gemma-3")]})
        elif path == "/ollama/api/tags":
            self._send({"models": [{"name": name, "model": name}
                                   for name in ("qwen3:8b", "llama3.2:latest")]})
        else:
            self.send_error(404)

    def do_POST(self) -> None:
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])) or b"{}")
        self.server.requests.append(("POST", self.path, body))
        gate = self.server.gate
        if gate is not None:
            self.server.held.set()
            gate.wait(60)
        if self.path == "/openai/v1/chat/completions":
            self._send({"id": "c", "object": "chat.completion", "created": 0,
                        "model": body["model"], "choices": [{
                            "index": 0, "finish_reason": "stop",
                            "message": {"role": "assistant", "content": self.server.next_answer()}}]})
        elif self.path.startswith("/gemini/") and self.path.endswith(":generateContent"):
            self._send({"candidates": [{"finishReason": "STOP", "content": {
                "role": "model", "parts": [{"text": self.server.next_answer()}]}}]})
        elif self.path == "/ollama/api/chat":
            self._send({"model": body["model"], "created_at": "2026-01-01T00:00:00Z",
                        "done": True, "message": {"role": "assistant",
                                                  "content": self.server.next_answer()}})
        else:
            self.send_error(404)


def reject_key(handler: BaseHTTPRequestHandler) -> None:
    """A handler body that refuses the API key and, as some services do, echoes it."""
    handler.send_response(401)
    data = json.dumps({"error": {"message": f"Incorrect API key provided: {SECRET}"}}).encode()
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def sdk_environment(base: str) -> dict[str, str]:
    """The settings that send the three SDKs to the service at `base`, with a fake key."""
    return {
        "NO_PROXY": "127.0.0.1",
        "OPENAI_API_KEY": SECRET,
        "GEMINI_API_KEY": SECRET,
        "OPENAI_BASE_URL": f"{base}/openai/v1",
        "GOOGLE_GEMINI_BASE_URL": f"{base}/gemini/",
        "OLLAMA_HOST": f"{base}/ollama",
    }


def point_sdks_at(monkeypatch, base: str) -> None:
    for name in _FOREIGN_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    for name, value in sdk_environment(base).items():
        monkeypatch.setenv(name, value)


def answer(model: str, data: str | None = None) -> str:
    """An LLM answer that carries the model (and the data) in fenced blocks."""
    text = f"Here is the model.\n```mod\n{model}\n```\n"
    return text + (f"and the data:\n```dat\n{data}\n```\n" if data is not None else "")


def start(monkeypatch) -> tuple[FakeLLM, threading.Thread, threading.Timer]:
    server = FakeLLM()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    watchdog = threading.Timer(60, server.shutdown)  # never outlives a stuck test
    watchdog.daemon = True
    watchdog.start()
    point_sdks_at(monkeypatch, server.base_url)
    return server, thread, watchdog


def stop(server: FakeLLM, thread: threading.Thread, watchdog: threading.Timer) -> None:
    watchdog.cancel()
    server.release()
    server.shutdown()
    server.server_close()
    thread.join(5)
