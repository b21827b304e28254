"""Finds and loads the Quill shared library and declares its C functions."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

LIBRARY_NAME = "libnb_quill.so"
ENVIRONMENT_VARIABLE = "QUILL_LIBRARY"

_package_dir = Path(__file__).resolve().parent


class Word(ctypes.Structure):
    _fields_ = [
        ("word", ctypes.c_char_p),
        ("start_sec", ctypes.c_float),
        ("end_sec", ctypes.c_float),
        ("confidence", ctypes.c_float),
        ("speaker_tag", ctypes.c_int32),
    ]


def library_candidates() -> list[Path]:
    """Where the library is looked for, in order: the file named by
    QUILL_LIBRARY, the package's own folder, then the build folder of the
    repository the package sits in."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [Path(named)]
    return [_package_dir / LIBRARY_NAME, _package_dir.parent.parent.parent / "build" / LIBRARY_NAME]


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    status = ctypes.c_int32
    handle = ctypes.c_void_p
    words_p = ctypes.POINTER(Word)
    string_p = ctypes.POINTER(ctypes.c_char)  # freed by the library, so not c_char_p
    table = {
        "nb_quill_init": (status, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_bool, ctypes.c_bool, ctypes.POINTER(handle)]),
        "nb_quill_delete": (None, [handle]),
        "nb_quill_process": (
            status,
            [handle, ctypes.POINTER(ctypes.c_int16), ctypes.c_int32, ctypes.POINTER(string_p),
             ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(words_p)],
        ),
        "nb_quill_process_file": (
            status,
            [handle, ctypes.c_char_p, ctypes.POINTER(string_p), ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(words_p)],
        ),
        "nb_quill_transcript_delete": (None, [string_p]),
        "nb_quill_words_delete": (None, [words_p]),
        "nb_quill_version": (ctypes.c_char_p, []),
        "nb_sample_rate": (ctypes.c_int32, []),
        "nb_quill_list_hardware_devices": (
            status, [ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)), ctypes.POINTER(ctypes.c_int32)]),
        "nb_quill_free_hardware_devices": (None, [ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32]),
        "nb_status_to_string": (ctypes.c_char_p, [status]),
        "nb_get_error_stack": (status, [ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)), ctypes.POINTER(ctypes.c_int32)]),
        "nb_free_error_stack": (None, [ctypes.POINTER(ctypes.c_char_p)]),
        "nb_log_enable": (None, []),
        "nb_log_disable": (None, []),
    }
    for name, (result, arguments) in table.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


_lib: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The loaded library (loaded on first use)."""
    global _lib
    if _lib is None:
        candidates = library_candidates()
        found = next((c for c in candidates if c.is_file()), None)
        if found is None:
            looked = ", ".join(str(c) for c in candidates)
            raise OSError(
                f"The Quill library {LIBRARY_NAME} was not found (looked for {looked}); "
                f"build the repository or set {ENVIRONMENT_VARIABLE} to its path"
            )
        _lib = _declare(ctypes.CDLL(str(found)))
    return _lib
