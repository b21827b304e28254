"""Quill for Python: offline speech-to-text with a local Quill model.

>>> from nb_quill import Quill
>>> with Quill("models/en-us.quill") as quill:
...     result = quill.transcribe("samples/speech.opus")
...     print(result.transcript)
"""

from __future__ import annotations

import array
import ctypes
import os
import threading
from dataclasses import dataclass, field
from typing import Any, Union

from . import _label
from ._library import ENVIRONMENT_VARIABLE, library, library_candidates
from ._library import Word as _NativeWord
from ._probe import audio_duration
from .errors import (
    STATUS_NAMES,
    QuillError,
    QuillInvalidArgumentError,
    QuillInvalidStateError,
    QuillIOError,
    QuillKeyError,
    QuillOutOfMemoryError,
    QuillRuntimeError,
    QuillStopIterationError,
    error_for_status,
)

__version__ = "3.0.0"

__all__ = [
    "Quill",
    "Transcript",
    "Word",
    "version",
    "sample_rate",
    "list_hardware_devices",
    "set_console_log",
    "library_candidates",
    "ENVIRONMENT_VARIABLE",
    "STATUS_NAMES",
    "QuillError",
    "QuillOutOfMemoryError",
    "QuillIOError",
    "QuillInvalidArgumentError",
    "QuillStopIterationError",
    "QuillKeyError",
    "QuillInvalidStateError",
    "QuillRuntimeError",
]

PathOrPcm = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, "array.array[int]", Any]


@dataclass(frozen=True)
class Word:
    """One recognised word: times in seconds from the start of the input,
    confidence between 0 and 1; speaker, when diarization is on, 1, 2, ... for
    the voices the engine tells apart (0 is its cluster of non-speech, which a
    word rarely gets), else None."""

    word: str
    start: float
    end: float
    confidence: float
    speaker: int | None


_CLOSERS = ('"', "'", ")", "]", "\u201d", "\u2019", "\u300d")
_ENDERS = (".", "?", "!", "\u2026", "\u3002", "\uff1f", "\uff01")


def _display_words(transcript: str, words: list[Word]) -> list[str]:
    """Each word as the transcript shows it (capitals, the punctuation after
    it), found in order ignoring case; the bare words when they are not."""
    lowered = transcript.lower()
    starts, position = [], 0
    for w in words:
        shown = w.word.split("#", 1)[0]
        found, length = lowered.find(w.word.lower(), position), len(w.word)
        if found < 0 and shown != w.word:
            found, length = lowered.find(shown.lower(), position), len(shown)
        if not w.word or found < 0:
            return [w.word + " " for w in words]
        starts.append(found)
        position = found + length
    ends = starts[1:] + [len(transcript)]
    return [transcript[s:e] for s, e in zip(starts, ends)]


def _ends_sentence(shown: str) -> bool:
    text = shown.strip(" \t\n")
    while any(len(text) > len(c) and text.endswith(c) for c in _CLOSERS):
        for c in _CLOSERS:
            if len(text) > len(c) and text.endswith(c):
                text = text[: -len(c)]
    return text.endswith(_ENDERS)


@dataclass(frozen=True)
class Transcript:
    transcript: str
    words: list[Word] = field(default_factory=list)
    model: str | None = None  # path of the model that made it
    duration: float | None = None  # seconds of audio, when known
    model_name: str | None = None  # from the model's label, else its file name without the ending
    model_version: str | None = None  # from the model's label, else None

    def to_dict(self, file: str | None = None) -> dict[str, Any]:
        """The fields of ``quill transcribe --format json`` (times rounded to
        milliseconds, confidences to four places): the model, the transcript,
        its segments (sentences, or speaker turns with diarization) and the
        words, each with its plain and its shown form."""
        out: dict[str, Any] = {}
        if file is not None:
            out["file"] = file
        if self.model:
            name = self.model_name or os.path.splitext(os.path.basename(self.model))[0]
            out["model"] = {"name": name, "version": self.model_version, "path": self.model}
        out["duration"] = None if self.duration is None else round(self.duration, 3)
        out["transcript"] = self.transcript
        shown = _display_words(self.transcript, self.words)
        diarized = any(w.speaker is not None for w in self.words)
        segments: list[dict[str, Any]] = []
        open_segment = False
        for w, s in zip(self.words, shown):
            if open_segment and diarized and w.speaker != segments[-1]["speaker"]:
                open_segment = False
            if not open_segment:
                segments.append({"text": "", "start": w.start, "end": w.end, "speaker": w.speaker})
                open_segment = True
            segments[-1]["text"] += s
            segments[-1]["end"] = max(segments[-1]["end"], w.end)
            if not diarized and _ends_sentence(s):
                open_segment = False
        for segment in segments:
            segment["text"] = segment["text"].strip(" \t\n")
            segment["start"], segment["end"] = round(segment["start"], 3), round(segment["end"], 3)
            if not diarized:
                del segment["speaker"]
        out["segments"] = segments
        out["words"] = [
            {
                "word": w.word,
                "text": s.strip(" \t\n"),
                "start": round(w.start, 3),
                "end": round(w.end, 3),
                "confidence": round(w.confidence, 4),
                "speaker": w.speaker,
            }
            for w, s in zip(self.words, shown)
        ]
        return out


def _decode(raw: bytes | None) -> str:
    return raw.decode("utf-8", errors="replace") if raw else ""


def _message_stack() -> list[str]:
    """The calling thread's engine messages (fetching also empties them)."""
    lib = library()
    stack = ctypes.POINTER(ctypes.c_char_p)()
    depth = ctypes.c_int32(0)
    if lib.nb_get_error_stack(ctypes.byref(stack), ctypes.byref(depth)) != 0 or not stack:
        return []
    try:
        return [_decode(stack[i]) for i in range(depth.value)]
    finally:
        lib.nb_free_error_stack(stack)


def _fail(status: int, message: str) -> QuillError:
    return error_for_status(status, message, _message_stack())


def version() -> str:
    """The library version, "3.0.0"."""
    return _decode(library().nb_quill_version())


def sample_rate() -> int:
    """The sample rate every PCM input must have, 16000."""
    return int(library().nb_sample_rate())


def list_hardware_devices() -> list[str]:
    """One line per compute device; the first word of each is a device string."""
    lib = library()
    devices = ctypes.POINTER(ctypes.c_char_p)()
    count = ctypes.c_int32(0)
    status = lib.nb_quill_list_hardware_devices(ctypes.byref(devices), ctypes.byref(count))
    if status != 0:
        raise _fail(status, "Failed to list the hardware devices")
    try:
        return [_decode(devices[i]) for i in range(count.value)]
    finally:
        lib.nb_quill_free_hardware_devices(devices, count)


def set_console_log(enabled: bool) -> None:
    """Switches the library's own "[ERROR] ..." lines on standard output on or
    off for the whole process (on by default). Exceptions carry the same
    messages either way."""
    lib = library()
    (lib.nb_log_enable if enabled else lib.nb_log_disable)()


def _pcm_buffer(pcm: Any) -> tuple[Any, int]:
    """A ctypes int16 array over (or copied from) 16-bit PCM samples."""
    if isinstance(pcm, (bytes, bytearray)):
        view = memoryview(pcm)
    else:
        try:
            view = memoryview(pcm)
        except TypeError:
            raise QuillInvalidArgumentError(
                3, f"Expected a path or 16-bit PCM samples (bytes, array('h'), int16 array), got {type(pcm).__name__}"
            ) from None
    if view.format in ("B", "b", "c") and view.ndim <= 1:
        if view.nbytes % 2:
            raise QuillInvalidArgumentError(3, f"PCM bytes must be whole 16-bit samples, got {view.nbytes} bytes")
        view = view.cast("B").cast("h")
    elif view.format not in ("h", "<h", "=h") or view.ndim != 1:
        raise QuillInvalidArgumentError(
            3, f"PCM samples must be 16-bit integers in one dimension, got format '{view.format}' with {view.ndim} dimensions"
        )
    count = len(view)
    if count > 0x7FFFFFFF:
        raise QuillInvalidArgumentError(3, f"At most {0x7FFFFFFF} samples fit one call, got {count}")
    samples = (ctypes.c_int16 * count).from_buffer_copy(view) if count else (ctypes.c_int16 * 1)()
    return samples, count


class Quill:
    """An engine: a model loaded on a device. One call runs at a time on an
    engine (calls from several threads wait for each other); use one engine
    per thread or process to run in parallel."""

    def __init__(
        self,
        model: str | os.PathLike[str],
        device: str = "best",
        *,
        punctuation: bool = True,
        diarization: bool = False,
    ) -> None:
        self._handle = ctypes.c_void_p()
        self._lock = threading.Lock()
        self.model = os.fspath(model)
        self.device = device
        self.diarization = diarization
        if not isinstance(device, str):
            raise QuillInvalidArgumentError(3, f"The device must be a string, got {type(device).__name__}")
        lib = library()
        status = lib.nb_quill_init(
            self.model.encode("utf-8"), device.encode("utf-8"), bool(punctuation), bool(diarization),
            ctypes.byref(self._handle),
        )
        if status != 0:
            self._handle = ctypes.c_void_p()
            raise _fail(status, f"Failed to create a Quill engine from '{self.model}' on '{device}'")
        self.model_name, self.model_version = _label.name_and_version(self.model)

    def transcribe(self, path_or_pcm: PathOrPcm) -> Transcript:
        """Transcribes an audio file (WAV, FLAC, MP3, Ogg Opus/Vorbis, WebM,
        MP4/M4A/3GP) given by its path, or 16 kHz 16-bit mono PCM samples
        (bytes, array('h'), a NumPy int16 array; at least 512 samples)."""
        lib = library()
        transcript = ctypes.POINTER(ctypes.c_char)()
        count = ctypes.c_int32(0)
        words = ctypes.POINTER(_NativeWord)()
        with self._lock:
            handle = self._live_handle()
            if isinstance(path_or_pcm, (str, os.PathLike)):
                path = os.fspath(path_or_pcm)
                status = lib.nb_quill_process_file(
                    handle, path.encode("utf-8"), ctypes.byref(transcript), ctypes.byref(count), ctypes.byref(words)
                )
                what = f"'{path}'"
                duration = audio_duration(path)
            else:
                samples, length = _pcm_buffer(path_or_pcm)
                status = lib.nb_quill_process(
                    handle, samples, length, ctypes.byref(transcript), ctypes.byref(count), ctypes.byref(words)
                )
                what = f"{length} PCM samples"
                duration = length / 16000
            if status != 0:
                raise _fail(status, f"Failed to transcribe {what}")
        try:
            text = _decode(ctypes.string_at(transcript)) if transcript else ""
            result = [
                Word(
                    word=_decode(words[i].word),
                    # To the millisecond, as the command and the Node package give them.
                    start=round(float(words[i].start_sec), 3),
                    end=round(float(words[i].end_sec), 3),
                    confidence=float(words[i].confidence),
                    speaker=int(words[i].speaker_tag) if words[i].speaker_tag >= 0 else None,
                )
                for i in range(count.value)
            ]
        finally:
            lib.nb_quill_transcript_delete(transcript)
            lib.nb_quill_words_delete(words)
        return Transcript(text, result, self.model, duration, self.model_name, self.model_version)

    def _live_handle(self) -> ctypes.c_void_p:
        if not self._handle:
            raise QuillInvalidStateError(6, "This Quill engine has been closed")
        return self._handle

    def close(self) -> None:
        """Releases the engine; further calls raise, closing again does nothing."""
        with self._lock:
            if self._handle:
                library().nb_quill_delete(self._handle)
                self._handle = ctypes.c_void_p()

    def __enter__(self) -> Quill:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle:
            library().nb_quill_delete(handle)

    def __repr__(self) -> str:
        state = "open" if self._handle else "closed"
        return f"Quill(model={self.model!r}, device={self.device!r}, {state})"

