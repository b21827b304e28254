#!/usr/bin/python3
"""The Dask batch job on 1 and then 2 local worker processes, on the same 40
files (copies of the bundled 8 s speech sample), one run after the other:

    /usr/bin/python3 bench/batch_bench.py [--files 40] [--device cpu:1]

Reports each wall time (cluster start included) and their ratio."""

from __future__ import annotations

import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "platform" / "python"))

from nb_quill import batch  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--device", default="cpu:1")
    parser.add_argument("--model", default=str(REPO / "models" / "en-us.quill"))
    args = parser.parse_args()
    os.environ.setdefault("QUILL_LIBRARY", str(REPO / "build" / "libnb_quill.so"))

    work = Path(tempfile.mkdtemp(prefix="quill-batch-bench-"))
    try:
        source = work / "speech.wav"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(REPO / "samples" / "speech.opus"),
                        "-ar", "16000", "-ac", "1", str(source)], check=True)
        files = []
        for i in range(args.files):
            copy = work / f"speech-{i:03}.wav"
            shutil.copyfile(source, copy)
            files.append(str(copy))
        seconds = {}
        for workers in (1, 2):
            out = io.StringIO()
            started = time.monotonic()
            done, failed = batch.run(files, out, model=args.model, device=args.device, workers=workers, progress=None)
            seconds[workers] = time.monotonic() - started
            assert (done, failed) == (len(files), 0), (done, failed)
            print(f"{workers} worker{'s' if workers > 1 else ''}: {len(files)} files in {seconds[workers]:.1f} s")
        print(f"speed-up with 2 workers: {seconds[1] / seconds[2]:.2f} (target >= 1.7), on {os.cpu_count()} cores")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
