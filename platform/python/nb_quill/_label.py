"""A model file's label: the name and version that ``quill-model label``
writes after the file's last section, where the engine never reads. The
same reading as the quill command's: the last bytes hold the text's length
between two magics, and a trailer that does not check out in every field
counts as no label."""

from __future__ import annotations

import os
import re
import struct

MAGIC = b"QUILLTAG"
MAX_TEXT = 4096
OVERHEAD = 20
_KEY = re.compile(r"[a-z0-9_-]{1,64}")


def _value_ok(value: str) -> bool:
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in value)


def parse(tail: bytes) -> dict[str, str] | None:
    """The fields of the label that ends `tail`, or None."""
    if len(tail) < OVERHEAD or tail[-8:] != MAGIC:
        return None
    (size,) = struct.unpack_from("<I", tail, len(tail) - 12)
    if size > MAX_TEXT or size > len(tail) - OVERHEAD:
        return None
    start = len(tail) - OVERHEAD - size
    if tail[start:start + 8] != MAGIC:
        return None
    try:
        text = tail[start + 8:start + 8 + size].decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return None
    fields: dict[str, str] = {}
    lines = text.split("\n") if text else []
    if text.endswith("\n"):
        lines.pop()
    for line in lines:
        key, equals, value = line.partition("=")
        if not equals or not _KEY.fullmatch(key) or not _value_ok(value):
            return None
        fields.setdefault(key, value)
    return fields


def read(path: str | os.PathLike[str]) -> dict[str, str] | None:
    """The label of the model file at `path` (at most 4116 bytes read from
    its end), or None when it has none or cannot be read."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            window = min(size, MAX_TEXT + OVERHEAD)
            f.seek(size - window)
            return parse(f.read(window))
    except OSError:
        return None


def name_and_version(path: str | os.PathLike[str]) -> tuple[str, str | None]:
    """What JSON output names the model: its label's name and version, or
    for a file without a label its base name and no version."""
    label = read(path) or {}
    name = label.get("name") or os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return name, label.get("version") or None
