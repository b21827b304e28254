"""Exceptions for the engine's statuses, carrying its messages."""

from __future__ import annotations

STATUS_NAMES = (
    "SUCCESS",
    "OUT_OF_MEMORY",
    "IO_ERROR",
    "INVALID_ARGUMENT",
    "STOP_ITERATION",
    "KEY_ERROR",
    "INVALID_STATE",
    "RUNTIME_ERROR",
)


class QuillError(Exception):
    """A failed engine call: ``status`` (1-7), ``status_name`` and
    ``message_stack``, the engine's messages with the root cause first."""

    def __init__(self, status: int, message: str, message_stack: list[str] | None = None) -> None:
        self.status = status
        self.status_name = STATUS_NAMES[status] if 0 <= status < len(STATUS_NAMES) else f"STATUS_{status}"
        self.message_stack = list(message_stack or [])
        self.message = message
        details = "".join(f"\n  [{i}] {m}" for i, m in enumerate(self.message_stack))
        super().__init__(f"{message} ({self.status_name}){details}")

    def __reduce__(self) -> tuple[object, tuple[int, str, list[str]]]:
        # Rebuilt from its parts, so that it crosses process boundaries intact.
        return (error_for_status, (self.status, self.message, self.message_stack))


class QuillOutOfMemoryError(QuillError, MemoryError):
    pass


class QuillIOError(QuillError, OSError):
    pass


class QuillInvalidArgumentError(QuillError, ValueError):
    pass


class QuillStopIterationError(QuillError):
    pass


class QuillKeyError(QuillError, KeyError):
    pass


class QuillInvalidStateError(QuillError, RuntimeError):
    pass


class QuillRuntimeError(QuillError, RuntimeError):
    pass


_CLASSES: dict[int, type[QuillError]] = {
    1: QuillOutOfMemoryError,
    2: QuillIOError,
    3: QuillInvalidArgumentError,
    4: QuillStopIterationError,
    5: QuillKeyError,
    6: QuillInvalidStateError,
    7: QuillRuntimeError,
}


def error_for_status(status: int, message: str, message_stack: list[str] | None = None) -> QuillError:
    return _CLASSES.get(status, QuillError)(status, message, message_stack)
