"""Transcribes a folder or a manifest of audio files on a Dask cluster.

Each worker process creates one engine as it starts (while it registers
with the scheduler, before its first file arrives) and keeps it for every
file. Local clusters fork their workers from a server process that imports
Dask while this process does, so starting and stopping them costs little,
and the longest files go first so that no worker is left with a long one at
the end. Results are written as JSON Lines, one
object per file with the fields of ``quill transcribe --format json``
(``file``, ``transcript``, ``words``), in the order the files finish; a file
that fails twice gives ``{"file", "error": {"status", "message", "messages"}}``.

    python3 -m nb_quill.batch recordings/ -o transcripts.jsonl --workers 4
    python3 -m nb_quill.batch manifest.txt -o out.jsonl --scheduler tcp://head:8786
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterable, Iterator

AUDIO_EXTENSIONS = {
    ".wav", ".flac", ".mp3", ".ogg", ".opus", ".oga", ".webm", ".mka", ".mp4", ".m4a", ".3gp", ".3gpp",
}
MANIFEST_EXTENSIONS = {".txt", ".tsv", ".lst", ".manifest"}

# The engines of this worker process, by their settings, and the threads
# creating one at the worker's start.
_engines: dict[tuple[str, str, bool, bool], Any] = {}
_warming: dict[tuple[str, str, bool, bool], threading.Thread] = {}
_engines_lock = threading.Lock()


def _warm_up(key: tuple[str, str, bool, bool]) -> None:
    from . import Quill, QuillError

    try:
        engine = Quill(key[0], key[1], punctuation=key[2], diarization=key[3])
    except QuillError:
        return  # the first file tries again and reports the error with its messages
    with _engines_lock:
        _engines[key] = engine


class EngineWarmUp:
    """A Dask worker plugin that starts creating the worker's engine when the
    worker starts, on a thread of its own: the model loads while the worker
    registers and the first files are sent. (Engine creation runs in the
    library, outside the interpreter lock.)"""

    name = "quill-engine"

    def __init__(self, model: str, device: str, punctuation: bool, diarization: bool) -> None:
        self.key = (model, device, punctuation, diarization)

    def setup(self, worker: Any = None) -> None:
        with _engines_lock:
            if self.key in _engines or self.key in _warming:
                return
            thread = threading.Thread(target=_warm_up, args=(self.key,), name="quill-engine-warm-up", daemon=True)
            _warming[self.key] = thread
        thread.start()

    def teardown(self, worker: Any = None) -> None:
        pass


def transcribe_on_worker(path: str, model: str, device: str, punctuation: bool, diarization: bool) -> dict[str, Any]:
    """Runs on a worker: transcribes one file with the worker's engine.
    Raises the engine's error, which the cluster retries once."""
    from . import Quill

    key = (model, device, punctuation, diarization)
    with _engines_lock:
        warming = _warming.pop(key, None)
    if warming is not None:
        warming.join()
    with _engines_lock:
        engine = _engines.get(key)
    if engine is None:
        engine = Quill(model, device, punctuation=punctuation, diarization=diarization)
        with _engines_lock:
            _engines[key] = engine
    return engine.transcribe(path).to_dict()


def default_device(workers: int) -> str:
    """CPU threads for each of WORKERS local engines: the processors shared
    out, so that the engines do not compete for them."""
    return f"cpu:{max(1, (os.cpu_count() or 1) // workers)}"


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
    if type(error).__name__ == "KilledWorker":
        message = "The worker process ended while it was transcribing this file, each time it was tried"
        return {"file": file, "error": {"status": "KilledWorker", "message": message, "messages": [str(error)]}}
    return {"file": file, "error": {"status": type(error).__name__, "message": str(error), "messages": []}}


def _largest_first(files: list[str]) -> list[str]:
    """The files by size, largest first (those that cannot be read last):
    short files at the end keep every worker busy until the job is done."""

    def size(file: str) -> int:
        try:
            return os.path.getsize(file)
        except OSError:
            return -1

    return sorted(files, key=size, reverse=True)


def _start_fork_server() -> bool:
    """Starts the server process that local workers are forked from, when the
    platform has one. It imports Dask while this process does the same, and
    workers forked from it start in a fraction of the time a fresh interpreter
    takes, and exit as quickly. Call before any thread is started."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return False
    from multiprocessing import forkserver

    package = __package__ or "nb_quill"
    multiprocessing.get_context("forkserver").set_forkserver_preload([f"{package}._fork_server"])
    forkserver.ensure_running()
    return True


def _start_local_cluster(workers: int, warm_up: EngineWarmUp, fork_server: bool, files: int) -> Any:
    import dask
    from distributed import LocalCluster

    # A worker process that dies (killed for its memory, say) takes its file
    # with it, and the scheduler counts the death against every file the
    # worker holds. Sent one file at a time per worker thread, a worker holds
    # only the file that killed it, which can then be tried once more, as one
    # that fails is, and reported. The scheduler holds files back like that
    # only in a job of more than two files per worker thread: a smaller one
    # keeps its default tolerance, so that a death is not held against a
    # file that merely waited behind the culprit.
    settings: dict[str, Any] = {"distributed.scheduler.worker-saturation": 1.0}
    if files > 2 * workers:
        settings["distributed.scheduler.allowed-failures"] = 1
    if fork_server:
        settings["distributed.worker.multiprocessing-method"] = "forkserver"
    with dask.config.set(settings):
        # The plugin goes with the workers' settings so that it runs as each
        # worker starts, before the cluster reports it ready.
        return LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40,
            plugins={warm_up},
        )


def run(
    files: list[str],
    output: Any,
    *,
    model: str,
    device: str | None = None,
    punctuation: bool = True,
    diarization: bool = False,
    workers: int = 2,
    scheduler: str | None = None,
    progress: Any = sys.stderr,
) -> tuple[int, int]:
    """Transcribes FILES on a local cluster of WORKERS processes (or on the
    cluster at SCHEDULER) and writes JSON Lines to OUTPUT. Returns the number
    of files done and failed. DEVICE defaults to the local processors shared
    out among the workers (see default_device), on a cluster to "best"."""
    started = time.monotonic()
    # Worker processes import this package by name: make sure they can find it.
    package_root = str(Path(__file__).resolve().parent.parent)
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    if package_root not in paths:
        os.environ["PYTHONPATH"] = os.pathsep.join([package_root, *filter(None, paths)])
    fork_server = scheduler is None and _start_fork_server()
    from distributed import Client, as_completed

    model = str(Path(model).resolve()) if scheduler is None else model
    if device is None:
        device = default_device(workers) if scheduler is None else "best"
    warm_up = EngineWarmUp(model, device, punctuation, diarization)

    cluster = None
    if scheduler is None:
        cluster = _start_local_cluster(workers, warm_up, fork_server, len(files))
    client = Client(scheduler or cluster)
    done = failed = 0
    try:
        if scheduler is not None:
            client.register_worker_plugin(warm_up)
        if progress:
            count = len(client.scheduler_info().get("workers", {}))
            print(f"{count} worker{'s' if count != 1 else ''} ready after {time.monotonic() - started:.2f} s",
                  file=progress, flush=True)
        futures = {}
        ordered = _largest_first(files) if scheduler is None else files
        for rank, file in enumerate(ordered):
            local = str(Path(file).resolve()) if scheduler is None else file
            future = client.submit(
                transcribe_on_worker, local, model, device, punctuation, diarization,
                retries=1, pure=False, priority=len(ordered) - rank,
            )
            futures[future] = file
        total = len(futures)
        for future in as_completed(futures):
            file = futures[future]
            # A result can be lost with its worker after the file is reported
            # done: result() then waits for the file to be transcribed again.
            try:
                result = future.result()
            except Exception as error:  # the file's own error, or its worker's death
                record = error_record(file, error)
                failed += 1
                note = f"FAILED {record['error']['status']}: {record['error']['message']}"
            else:
                record = {"file": file, **{k: v for k, v in result.items() if k != "file"}}
                done += 1
                note = "ok"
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
    parser.add_argument("-d", "--device", help="device per engine (default: the processors shared out among local workers, cpu:CORES/WORKERS; best on a cluster)")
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
    # Run as the package's module, not as __main__, so that what is sent to
    # the workers refers to nb_quill.batch by name (as they import it).
    from nb_quill.batch import main as _main

    status = _main()
    # Everything is written and the cluster is down: leave without the
    # interpreter's teardown of Dask's modules and threads, which takes longer
    # than starting a worker, but after the exit handlers (a millisecond),
    # which remove multiprocessing's temporary folder.
    import atexit

    atexit._run_exitfuncs()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
