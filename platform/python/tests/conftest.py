import os
import sys
from pathlib import Path

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
REPO_ROOT = PACKAGE_ROOT.parent.parent
sys.path.insert(0, str(PACKAGE_ROOT))

TONES_MODEL = REPO_ROOT / "models" / "test-tones.quill"
TONES_WAV = REPO_ROOT / "samples" / "tones.wav"
TONES_TRANSCRIPT = "Hello world quill tone."


@pytest.fixture(scope="session")
def quill_cli() -> str:
    return os.environ.get("QUILL_CLI", str(REPO_ROOT / "build" / "cli" / "quill"))


@pytest.fixture(scope="session")
def tones_pcm() -> bytes:
    data = TONES_WAV.read_bytes()
    at = data.index(b"data") + 8
    return data[at : at + int.from_bytes(data[at - 4 : at], "little")]
