"""Transcribes a folder or a manifest of audio files on a Dask cluster.

Each worker process creates one engine, the first time it is given a file,
and keeps it for every later file. Results are written as JSON Lines, one
object per file with the fields of ``quill transcribe --format json``
(``file``, ``transcript``, ``words``), in the order the files finish; a file
that fails twice gives ``{"file", "error": {"status", "message", "messages"}}``.

    python3 -m nb_quill.batch recordings/ -o transcripts.jsonl --workers 4
    python3 -m nb_quill.batch manifest.txt -o out.jsonl --scheduler tcp://head:8786
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path
from typing import Any, Iterable, Iterator

AUDIO_EXTENSIONS = {
    ".wav", ".flac", ".mp3", ".ogg", ".opus", ".oga", ".webm", ".mka", ".mp4", ".m4a", ".3gp", ".3gpp",
}
MANIFEST_EXTENSIONS = {".txt", ".tsv", ".lst", ".manifest"}

# The engines of this worker process, by their settings.
_engines: dict[tuple[str, str, bool, bool], Any] = {}


def transcribe_on_worker(path: str, model: str, device: str, punctuation: bool, diarization: bool) -> dict[str, Any]:
    """Runs on a worker: transcribes one file with the worker's engine.
    Raises the engine's error, which the cluster retries once."""
    from . import Quill

    key = (model, device, punctuation, diarization)
    engine = _engines.get(key)
    if engine is None:
        engine = Quill(model, device, punctuation=punctuation, diarization=diarization)
        _engines[key] = engine
    return engine.transcribe(path).to_dict()


def audio_files(inputs: Iterable[str]) -> Iterator[str]:
    """The files named by INPUTS: folders are searched (sorted, recursively)
    for audio files, manifests give one path per line (first tab-separated
    column; relative paths are taken from the manifest's folder; '#' starts a
    comment), anything else is an audio file itself."""
    for item in inputs:
        path = Path(item)
        if path.is_dir():
            for found in sorted(path.rglob("*")):
                if found.is_file() and found.suffix.lower() in AUDIO_EXTENSIONS:
                    yield str(found)
        elif path.suffix.lower() in MANIFEST_EXTENSIONS:
            with open(path, encoding="utf-8") as manifest:
                for line in manifest:
                    entry = line.split("\t", 1)[0].strip()
                    if not entry or entry.startswith("#"):
                        continue
                    listed = Path(entry)
                    yield str(listed if listed.is_absolute() else path.parent / listed)
        else:
            yield item


def error_record(file: str, error: BaseException) -> dict[str, Any]:
    from .errors import QuillError

    if isinstance(error, QuillError):
        return {"file": file, "error": {"status": error.status_name, "message": error.message, "messages": error.message_stack}}
    return {"file": file, "error": {"status": type(error).__name__, "message": str(error), "messages": []}}


def run(
    files: list[str],
    output: Any,
    *,
    model: str,
    device: str = "cpu",
    punctuation: bool = True,
    diarization: bool = False,
    workers: int = 2,
    scheduler: str | None = None,
    progress: Any = sys.stderr,
) -> tuple[int, int]:
    """Transcribes FILES on a local cluster of WORKERS processes (or on the
    cluster at SCHEDULER) and writes JSON Lines to OUTPUT. Returns the number
    of files done and failed."""
    from distributed import Client, LocalCluster, as_completed

    # Worker processes import this package by name: make sure they can find it.
    package_root = str(Path(__file__).resolve().parent.parent)
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    if package_root not in paths:
        os.environ["PYTHONPATH"] = os.pathsep.join([package_root, *filter(None, paths)])
    model = str(Path(model).resolve()) if scheduler is None else model

    cluster = None
    if scheduler is None:
        cluster = LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        )
    client = Client(scheduler or cluster)
    done = failed = 0
    started = time.monotonic()
    try:
        futures = {}
        for file in files:
            local = str(Path(file).resolve()) if scheduler is None else file
            future = client.submit(
                transcribe_on_worker, local, model, device, punctuation, diarization, retries=1, pure=False
            )
            futures[future] = file
        total = len(futures)
        for future in as_completed(futures):
            file = futures[future]
            if future.status == "finished":
                record = {"file": file, **{k: v for k, v in future.result().items() if k != "file"}}
                done += 1
                note = "ok"
            else:
                record = error_record(file, future.exception())
                failed += 1
                note = f"FAILED {record['error']['status']}: {record['error']['message']}"
            output.write(json.dumps(record, ensure_ascii=False) + "\n")
            output.flush()
            if progress:
                elapsed = time.monotonic() - started
                print(f"[{done + failed}/{total}] {elapsed:6.1f}s {file}: {note}", file=progress, flush=True)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if progress:
        print(f"{done} transcribed, {failed} failed in {time.monotonic() - started:.1f}s", file=progress)
    return done, failed


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="quill-batch",
        description="Transcribe a folder or manifest of audio files on a Dask cluster, one engine per worker process.",
    )
    parser.add_argument("inputs", nargs="+", help="audio files, folders (searched recursively) or manifests (.txt/.tsv)")
    parser.add_argument("-o", "--output", default="-", help="JSON Lines output file (default: standard output)")
    parser.add_argument("-m", "--model", required=True, help="model file (on every worker, at the same path)")
    parser.add_argument("-d", "--device", default="cpu", help="device per engine (default: cpu)")
    parser.add_argument("-w", "--workers", type=int, default=os.cpu_count() or 1, help="local worker processes")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler (tcp://HOST:8786) instead of a local cluster")
    parser.add_argument("--no-punctuation", action="store_true", help="plain words without punctuation")
    parser.add_argument("--diarize", action="store_true", help="label speakers (the model must support it)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines on standard error")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    files = list(audio_files(args.inputs))
    if not files:
        parser.error("no audio files found in the inputs")
    output = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    try:
        _, failed = run(
            files,
            output,
            model=args.model,
            device=args.device,
            punctuation=not args.no_punctuation,
            diarization=args.diarize,
            workers=args.workers,
            scheduler=args.scheduler,
            progress=None if args.quiet else sys.stderr,
        )
    finally:
        if output is not sys.stdout:
            output.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
