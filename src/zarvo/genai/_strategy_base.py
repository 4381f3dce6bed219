"""LLM providers behind the generative workflows, and their model listings.

Each provider is reached through its official Python SDK (`openai`, `google-genai`,
`ollama`), installed by the extra ``zarvo[genai]``. The SDKs are imported only when a
provider is used, so the package imports without any of them. Credentials and service
addresses come from the environment exactly as each SDK reads them; no key is ever logged,
printed or placed in an error message.
"""

from __future__ import annotations

import enum
import importlib
import os
from typing import Any, Callable, Iterable, TypeVar

__all__ = [
    "LLMProvider",
    "GenerativeError",
    "DEFAULT_PROVIDER",
    "DEFAULT_MODEL",
    "DEFAULT_MODELS",
    "DEFAULT_ITERATIONS",
    "list_openai_models",
    "list_gemini_models",
    "list_ollama_models",
]

T = TypeVar("T")


class LLMProvider(enum.Enum):
    """The LLM services the generative workflows can talk to; the value is the provider id."""

    OPENAI = "openai"
    GOOGLE = "google"
    OLLAMA = "ollama"


DEFAULT_PROVIDER = LLMProvider.OPENAI.value
DEFAULT_MODEL = "gpt-5"
DEFAULT_ITERATIONS = 5

# The model used when the caller names none. "gpt-5" only exists at OpenAI, so the other
# providers get a model of their own.
DEFAULT_MODELS = {
    LLMProvider.OPENAI: DEFAULT_MODEL,
    LLMProvider.GOOGLE: "gemini-2.5-flash",
    LLMProvider.OLLAMA: "llama3.2",
}

_INSTALL_HINT = "pip install 'zarvo[genai]'"

# Environment variables whose values are secrets; their values are masked in any text that
# leaves this module (an SDK or a service may echo a key back in an error).
_SECRET_VARIABLES = ("OPENAI_API_KEY", "OPENAI_ADMIN_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                     "OLLAMA_API_KEY")


class GenerativeError(RuntimeError):
    """A generative workflow failed: missing SDK or credential, unreachable service,
    rejected request, unusable answer, or no working model within the iterations."""


def resolve_provider(provider: LLMProvider | str | None) -> LLMProvider:
    """The provider for a provider id ("openai", "google", "ollama") or enum member."""
    if provider is None:
        return LLMProvider(DEFAULT_PROVIDER)
    if isinstance(provider, LLMProvider):
        return provider
    try:
        return LLMProvider(provider)
    except ValueError:
        names = ", ".join(sorted(p.value for p in LLMProvider))
        raise ValueError(f"Unsupported provider {provider!r}. Expected one of: {names}.") from None


def _mask_secrets(text: str) -> str:
    for name in _SECRET_VARIABLES:
        value = os.environ.get(name, "").strip()
        if len(value) >= 4:
            text = text.replace(value, "***")
    return text


def _network_error_types() -> tuple[type[BaseException], ...]:
    """Transport failures of the HTTP libraries under the SDKs (whichever are installed)."""
    types: list[type[BaseException]] = [ConnectionError, TimeoutError]
    for module_name in ("httpx", "httpx2"):
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        error = getattr(module, "TransportError", None)
        if isinstance(error, type):
            types.append(error)
    return tuple(types)


class _Provider:
    """One LLM service: model listing and a chat turn, with the SDK's failures turned into
    one `GenerativeError` that names the provider and what to set."""

    label = ""
    sdk_module = ""
    sdk_package = ""
    setting_hint = ""

    def __init__(self) -> None:
        self._sdk = self._import_sdk()
        self._client = self._guard(self._make_client)

    def _import_sdk(self) -> Any:
        try:
            return importlib.import_module(self.sdk_module)
        except ImportError as exc:
            raise GenerativeError(
                f"The {self.label} provider needs the Python package '{self.sdk_package}', "
                f"which is not installed. Install the generative extra: {_INSTALL_HINT}"
            ) from exc

    def _guard(self, call: Callable[[], T]) -> T:
        try:
            return call()
        except GenerativeError:
            raise
        except Exception as exc:
            message = self._explain(exc)
            if message is None:
                raise
            raise GenerativeError(_mask_secrets(message)) from None

    def _explain(self, exc: Exception) -> str | None:
        """The user-facing text for an SDK failure, or None to let it pass unchanged."""
        if isinstance(exc, _network_error_types()):
            return (f"Cannot reach the {self.label} service ({type(exc).__name__}: {exc}). "
                    f"Check that it is running and reachable; {self.setting_hint}")
        return None

    def _make_client(self) -> Any:
        raise NotImplementedError

    def _list(self) -> Iterable[str]:
        raise NotImplementedError

    def _chat(self, model: str, system: str, messages: list[dict[str, str]]) -> str:
        raise NotImplementedError

    def list_models(self) -> list[str]:
        return sorted(set(self._guard(lambda: list(self._list()))))

    def chat(self, model: str, system: str, messages: list[dict[str, str]]) -> str:
        """The answer text to a conversation of user/assistant turns under a system text."""
        text = self._guard(lambda: self._chat(model, system, messages))
        if not text or not text.strip():
            raise GenerativeError(f"The {self.label} model {model!r} returned an empty answer.")
        return text


class _OpenAIProvider(_Provider):
    label = "OpenAI"
    sdk_module = "openai"
    sdk_package = "openai"
    setting_hint = "set OPENAI_BASE_URL for a service other than api.openai.com."

    def _make_client(self) -> Any:
        try:
            return self._sdk.OpenAI()
        except self._sdk.OpenAIError:
            raise GenerativeError(
                "OpenAI: no API key found. Set the environment variable OPENAI_API_KEY."
            ) from None

    def _explain(self, exc: Exception) -> str | None:
        sdk = self._sdk
        if isinstance(exc, sdk.APIConnectionError):
            where = getattr(getattr(self, "_client", None), "base_url", "its address")
            return (f"Cannot reach the OpenAI service at {where} ({exc}). "
                    f"Check the network; {self.setting_hint}")
        if isinstance(exc, sdk.AuthenticationError):
            return "OpenAI rejected the API key. Check the environment variable OPENAI_API_KEY."
        if isinstance(exc, sdk.APIStatusError):
            return f"OpenAI request failed (HTTP {exc.status_code}): {exc.message}"
        if isinstance(exc, sdk.OpenAIError):
            return f"OpenAI request failed: {exc}"
        return super()._explain(exc)

    def _list(self) -> Iterable[str]:
        return (model.id for model in self._client.models.list())

    def _chat(self, model: str, system: str, messages: list[dict[str, str]]) -> str:
        response = self._client.chat.completions.create(
            model=model, messages=[{"role": "system", "content": system}, *messages])
        if not response.choices:
            return ""
        return response.choices[0].message.content or ""


class _GeminiProvider(_Provider):
    label = "Google Gemini"
    sdk_module = "google.genai"
    sdk_package = "google-genai"
    setting_hint = "set GOOGLE_GEMINI_BASE_URL for a service other than Google's."

    def _make_client(self) -> Any:
        try:
            return self._sdk.Client()
        except ValueError as exc:
            if not (os.environ.get("GEMINI_API_KEY") or os.environ.get("GOOGLE_API_KEY")):
                raise GenerativeError(
                    "Google Gemini: no API key found. Set the environment variable "
                    "GEMINI_API_KEY (or GOOGLE_API_KEY)."
                ) from None
            raise GenerativeError(_mask_secrets(
                f"Google Gemini client could not be set up: {exc} "
                "Set the environment variable GEMINI_API_KEY (or GOOGLE_API_KEY)."
            )) from None

    def _explain(self, exc: Exception) -> str | None:
        errors = importlib.import_module("google.genai.errors")
        if isinstance(exc, errors.APIError):
            if exc.code in (401, 403):
                return ("Google Gemini rejected the API key. Check the environment variable "
                        "GEMINI_API_KEY (or GOOGLE_API_KEY).")
            return f"Google Gemini request failed (HTTP {exc.code}): {exc.message or exc}"
        return super()._explain(exc)

    def _list(self) -> Iterable[str]:
        # The service names models "models/<id>"; the bare id is what callers pass back.
        return (model.name.removeprefix("models/") for model in self._client.models.list()
                if model.name)

    def _chat(self, model: str, system: str, messages: list[dict[str, str]]) -> str:
        contents = [{"role": "model" if m["role"] == "assistant" else "user",
                     "parts": [{"text": m["content"]}]} for m in messages]
        response = self._client.models.generate_content(
            model=model, contents=contents, config={"system_instruction": system})
        return response.text or ""


class _OllamaProvider(_Provider):
    label = "Ollama"
    sdk_module = "ollama"
    sdk_package = "ollama"
    setting_hint = "set OLLAMA_HOST when Ollama does not run at its default address."

    def _make_client(self) -> Any:
        return self._sdk.Client()

    def _explain(self, exc: Exception) -> str | None:
        if isinstance(exc, self._sdk.ResponseError):
            if exc.status_code == 404:
                return (f"Ollama: {exc.error}. Pull the model first (ollama pull <model>) "
                        "or name one that `zarvo genai list-models ollama` shows.")
            return f"Ollama request failed (HTTP {exc.status_code}): {exc.error}"
        return super()._explain(exc)

    def _list(self) -> Iterable[str]:
        return (m.model or m.name for m in self._client.list().models if m.model or m.name)

    def _chat(self, model: str, system: str, messages: list[dict[str, str]]) -> str:
        response = self._client.chat(
            model=model, messages=[{"role": "system", "content": system}, *messages])
        return response.message.content or ""


_PROVIDER_CLASSES: dict[LLMProvider, type[_Provider]] = {
    LLMProvider.OPENAI: _OpenAIProvider,
    LLMProvider.GOOGLE: _GeminiProvider,
    LLMProvider.OLLAMA: _OllamaProvider,
}


def connect(provider: LLMProvider | str | None) -> _Provider:
    """A ready client for the provider (SDK imported, credentials read)."""
    return _PROVIDER_CLASSES[resolve_provider(provider)]()


def _list_models(provider: LLMProvider, prefix: str | None) -> list[str]:
    names = connect(provider).list_models()
    if prefix:
        names = [name for name in names if name.startswith(prefix)]
    return names


def list_openai_models(prefix: str | None = None) -> list[str]:
    """Names of the models the OpenAI account can use, sorted, those starting with `prefix`."""
    return _list_models(LLMProvider.OPENAI, prefix)


def list_gemini_models(prefix: str | None = None) -> list[str]:
    """Names of the Google Gemini models (without "models/"), sorted, filtered by `prefix`."""
    return _list_models(LLMProvider.GOOGLE, prefix)


def list_ollama_models(prefix: str | None = None) -> list[str]:
    """Names of the models installed in the Ollama service, sorted, filtered by `prefix`."""
    return _list_models(LLMProvider.OLLAMA, prefix)
