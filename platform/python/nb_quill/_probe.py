"""The length of an audio file from its own headers, for the formats that
state it plainly: WAV (the data size), FLAC (the sample count of its stream
information) and Ogg Opus or Vorbis (the position of the last page). The same
reading as the quill command's, so that both report the same duration."""

from __future__ import annotations

import math
import os
import struct

_WINDOW = 64 * 1024


def _wav(head: bytes, size: int) -> float | None:
    if len(head) < 12 or head[8:12] != b"WAVE":
        return None
    rate = block_align = 0
    at = 12
    while at + 8 <= len(head):
        chunk, length = head[at:at + 4], struct.unpack_from("<I", head, at + 4)[0]
        if chunk == b"fmt " and at + 24 <= len(head):
            rate = struct.unpack_from("<I", head, at + 12)[0]
            block_align = struct.unpack_from("<H", head, at + 20)[0]
        elif chunk == b"data":
            if not rate or not block_align:
                return None
            rest = size - (at + 8)
            # A stream written before its length was known says so with 0 or ~0.
            data = rest if length in (0, 0xFFFFFFFF) else min(length, rest)
            return (data // block_align) / rate
        at += 8 + length + (length & 1)
    return None


def _flac(head: bytes) -> float | None:
    if len(head) < 26 or head[4] & 0x7F != 0:
        return None
    p = head[18:26]
    rate = (p[0] << 12) | (p[1] << 4) | (p[2] >> 4)
    total = ((p[3] & 0x0F) << 32) | struct.unpack(">I", p[4:8])[0]
    return total / rate if rate and total else None


def _ogg(head: bytes, tail: bytes) -> float | None:
    if len(head) < 28 or len(tail) < 27:
        return None
    granule = None
    at = tail.rfind(b"OggS", 0, len(tail) - 27 + 4)
    while at >= 0:
        value = struct.unpack_from("<Q", tail, at + 6)[0]
        if value != 0xFFFFFFFFFFFFFFFF:  # a page on which no packet ends has no position
            granule = value
            break
        at = tail.rfind(b"OggS", 0, at)
    if granule is None:
        return None
    body = 27 + head[26]
    if head[body:body + 8] == b"OpusHead" and body + 12 <= len(head):
        pre_skip = struct.unpack_from("<H", head, body + 10)[0]
        return max(0, granule - pre_skip) / 48000
    if head[body:body + 7] == b"\x01vorbis" and body + 16 <= len(head):
        rate = struct.unpack_from("<I", head, body + 12)[0]
        return granule / rate if rate else None
    return None


def audio_duration(path: str | os.PathLike[str]) -> float | None:
    """Seconds of audio in the file, or None when its headers do not say."""
    try:
        with open(path, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            f.seek(0)
            head = f.read(min(_WINDOW, size))
            f.seek(size - min(_WINDOW, size))
            tail = f.read()
    except OSError:
        return None
    seconds = None
    if head[:4] == b"RIFF":
        seconds = _wav(head, size)
    elif head[:4] == b"fLaC":
        seconds = _flac(head)
    elif head[:4] == b"OggS":
        seconds = _ogg(head, tail)
    return seconds if seconds is not None and math.isfinite(seconds) and seconds >= 0 else None
