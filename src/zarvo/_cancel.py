"""Stopping the work of a request whose caller no longer waits for it.

A server runs each request's work under a `CancelToken` (`cancellable`). When the caller
cancels the request or goes away, the server calls the token's `cancel()` from another
thread; the work that runs under the token stops at its next step:

- a HiGHS run stops through HiGHS's interrupt callbacks, subscribed only when the token is
  cancelled (`zarvo.highs_direct`), so that a run that goes on to its end pays nothing;
- a Gurobi run is ended with `Model.terminate()` from a callback that the host hands to
  the script (`zarvo.zarvo_core._run_script`);
- a wait for a solve slot gives up (`wait_for_slot`).

Work stopped that way raises `Cancelled`. Without a token (the command line, the IDE)
nothing of this runs.
"""

from __future__ import annotations

import contextlib
import contextvars
import threading
from typing import Callable, Iterator, Optional

__all__ = ["Cancelled", "CancelToken", "cancellable", "current_token", "raise_if_cancelled",
           "wait_for_slot"]


class Cancelled(BaseException):
    """The work was stopped because its caller no longer waits for it. Like
    KeyboardInterrupt no Exception: no `except Exception` on the way turns it into an
    answer of the stopped work."""


class CancelToken:
    """Cancelled once, from any thread; runs the stoppers that the work has registered."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._cancelled = False
        self._stoppers: list[Callable[[], None]] = []

    @property
    def cancelled(self) -> bool:
        return self._cancelled

    def cancel(self) -> None:
        """Marks the token cancelled and runs the registered stoppers (once each). The
        stoppers run under the token's lock, so that none runs after `stopping` ended."""
        with self._lock:
            if self._cancelled:
                return
            self._cancelled = True
            for stop in self._stoppers:
                stop()

    @contextlib.contextmanager
    def stopping(self, stop: Callable[[], None]) -> Iterator[None]:
        """Runs `stop()` when the token is cancelled while the block runs (at once when it
        is cancelled already). `stop` must return quickly and must not wait for the work."""
        with self._lock:
            self._stoppers.append(stop)
            if self._cancelled:
                stop()
        try:
            yield
        finally:
            with self._lock:
                self._stoppers.remove(stop)


_current: contextvars.ContextVar[Optional[CancelToken]] = contextvars.ContextVar(
    "zarvo_cancel_token", default=None)


@contextlib.contextmanager
def cancellable(token: CancelToken) -> Iterator[CancelToken]:
    """Runs the block's work under `token`."""
    reset = _current.set(token)
    try:
        yield token
    finally:
        _current.reset(reset)


def current_token() -> Optional[CancelToken]:
    """The token of the work that runs here, or None."""
    return _current.get()


def raise_if_cancelled(token: Optional[CancelToken] = None) -> None:
    """Raises `Cancelled` when the token (by default the current one) is cancelled."""
    token = token if token is not None else _current.get()
    if token is not None and token.cancelled:
        raise Cancelled("The request was cancelled.")


#: How often a wait for a slot looks at the token, in seconds.
_SLOT_POLL = 0.05


@contextlib.contextmanager
def wait_for_slot(slots: threading.Semaphore) -> Iterator[None]:
    """Holds one of `slots` while the block runs. Under a token the wait gives up with
    `Cancelled` when the token is cancelled."""
    token = _current.get()
    if token is None:
        slots.acquire()
    else:
        while not slots.acquire(timeout=_SLOT_POLL):
            raise_if_cancelled(token)
        if token.cancelled:
            slots.release()
            raise_if_cancelled(token)
    try:
        yield
    finally:
        slots.release()
