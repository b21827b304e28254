#!/usr/bin/python3
"""The Dask batch job (tools/quill-batch) on 1 and on 2 local worker processes,
on the same files of real speech, each run a fresh command as a user starts it
(Python start, cluster start, engines, transcription, shutdown), the worker
counts alternating over several rounds so that both see the same machine:

    /usr/bin/python3 bench/batch_bench.py [--files 40] [--rounds 3] [--device cpu:1]

The files are the first N utterances of a manifest (default: LJ Speech, Ogg
Opus as stored); --join K makes each file K consecutive utterances instead,
for longer recordings. Reports the wall time of every run, the phases the
command reports (workers ready, first result) and the median ratio."""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DATA = Path("/work/shared/data")


def read_manifest(path: Path) -> list[tuple[Path, float]]:
    rows = []
    with open(path, encoding="utf-8") as manifest:
        header = manifest.readline().rstrip("\n").split("\t")
        for line in manifest:
            fields = dict(zip(header, line.rstrip("\n").split("\t")))
            rows.append((path.parent.parent / fields["path"], float(fields.get("seconds") or 0)))
    return rows


def make_files(rows: list[tuple[Path, float]], count: int, join: int, work: Path) -> tuple[list[str], list[float]]:
    if join == 1:
        chosen = rows[:count]
        return [str(p) for p, _ in chosen], [s for _, s in chosen]
    files, seconds = [], []
    for i in range(count):
        group = rows[i * join:(i + 1) * join]
        if len(group) < join:
            break
        listing = work / f"list-{i:03}.txt"
        listing.write_text("".join(f"file '{p}'\n" for p, _ in group))
        out = work / f"joined-{i:03}.opus"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", str(listing),
                        "-ar", "16000", "-ac", "1", "-c:a", "libopus", "-b:a", "32k", str(out)], check=True)
        files.append(str(out))
        seconds.append(sum(s for _, s in group))
    return files, seconds


def run_once(repo: Path, files_list: Path, workers: int, model: str, device: str, out: Path) -> dict[str, float]:
    env = dict(os.environ)
    env.setdefault("QUILL_LIBRARY", str(REPO / "build" / "libnb_quill.so"))
    started = time.monotonic()
    run = subprocess.run(
        [str(repo / "tools" / "quill-batch"), str(files_list), "-m", model, "-d", device,
         "-w", str(workers), "-o", str(out)],
        env=env, capture_output=True, text=True,
    )
    wall = time.monotonic() - started
    if run.returncode != 0:
        sys.exit(f"quill-batch failed:\n{run.stderr}")
    phases = {"wall": wall}
    ready = re.search(r"workers? ready after ([0-9.]+) s", run.stderr)
    first = re.search(r"^\[1/\d+\]\s+([0-9.]+)s", run.stderr, re.M)
    if ready:
        phases["ready"] = float(ready.group(1))
    if first:
        phases["first"] = float(first.group(1))
    return phases


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--join", type=int, default=1, help="utterances per file")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--device", default="cpu:1")
    parser.add_argument("--manifest", default=str(DATA / "manifests" / "ljspeech-lj001-lj002.tsv"))
    parser.add_argument("--model", default=str(REPO / "models" / "en-us.quill"))
    parser.add_argument("--compare", metavar="REPO", help="another checkout whose tools/quill-batch runs in the same rounds")
    args = parser.parse_args()
    versions = {"": REPO}
    if args.compare:
        versions = {"this: ": REPO, f"{args.compare}: ": Path(args.compare).resolve()}

    with tempfile.TemporaryDirectory(prefix="quill-batch-bench-") as tmp:
        work = Path(tmp)
        files, seconds = make_files(read_manifest(Path(args.manifest)), args.files, args.join, work)
        listing = work / "files.txt"
        listing.write_text("".join(f"{f}\n" for f in files))
        print(f"{len(files)} files of real speech, {sum(seconds):.0f} s in all, "
              f"{min(seconds):.1f}-{max(seconds):.1f} s each (median {statistics.median(seconds):.1f} s); "
              f"{args.device} per engine, {os.cpu_count()} cores")
        runs: dict[tuple[str, int], list[dict[str, float]]] = {(v, w): [] for v in versions for w in (1, 2)}
        for round_ in range(args.rounds):
            order = [(v, w) for v in versions for w in (1, 2)]
            for label, workers in (order if round_ % 2 == 0 else order[::-1]):
                phases = run_once(versions[label], listing, workers, args.model, args.device, work / "out.jsonl")
                runs[label, workers].append(phases)
                detail = ", ".join(f"{k} {v:.2f} s" for k, v in phases.items() if k != "wall")
                print(f"  {label}{workers} worker{'s' if workers > 1 else ' '}: {phases['wall']:.2f} s ({detail})")
        for label in versions:
            one = statistics.median(r["wall"] for r in runs[label, 1])
            two = statistics.median(r["wall"] for r in runs[label, 2])
            ratios = [a["wall"] / b["wall"] for a, b in zip(runs[label, 1], runs[label, 2])]
            print(f"{label}median wall: 1 worker {one:.2f} s, 2 workers {two:.2f} s; speed-up {one / two:.2f} "
                  f"(per round {', '.join(f'{r:.2f}' for r in ratios)}; target >= 1.7)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
