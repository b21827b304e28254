#!/usr/bin/python3
"""Live transcription benchmark: final latency, partial rate, and the word
error rate of live finals beside that of the same recording transcribed at once.

    bench/live_bench.py [--manifest M] [--limit N] [--model M] [--device cpu:1] [--build build]

Joins the first N utterances of a manifest (default: LJ Speech, 20) into one
recording, twice: with pauses of 0.6, 0.9 and 1.2 s of faint noise between
utterances, fed at microphone pace (latency and partials are measured there),
and with no gap at all, fed as fast as it goes (stretches are then cut at their
longest, at the quietest moment). Both use build/bench/live_bench. Word error
rates use quill-eval's text normalisation and alignment.
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = "/work/shared/data"


def load_eval():
    path = os.path.join(ROOT, "tools", "quill-eval")
    loader = importlib.machinery.SourceFileLoader("quill_eval", path)
    module_origin = importlib.util.spec_from_loader("quill_eval", loader)
    module = importlib.util.module_from_spec(module_origin)
    loader.exec_module(module)
    return module


def decode(path):
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-ac", "1", "-ar", "16000", "-f", "s16le", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    return out


def faint_noise(seconds, rng):
    n = int(seconds * 16000)
    return struct.pack("<%dh" % n, *(rng.randint(-30, 30) for _ in range(n)))


def run(build, model, device, pcm, paced, extra=()):
    cmd = [os.path.join(build, "bench", "live_bench"), model, pcm, "--device", device, *extra]
    if not paced:
        cmd.append("--unpaced")
    return json.loads(subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout)


def score(ev, reference, report):
    live = " ".join(f["text"] for f in report["finals"])
    whole = report["whole"]["transcript"]
    return ev.wer(ev.normalise(reference), ev.normalise(live)), ev.wer(ev.normalise(reference), ev.normalise(whole))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", default=os.path.join(DATA, "manifests", "ljspeech-lj001-lj002.tsv"))
    parser.add_argument("--limit", type=int, default=20)
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "en-us.quill"))
    parser.add_argument("--device", default="cpu:1")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    ev = load_eval()

    rows = ev.read_manifest(args.manifest)[: args.limit]
    for row in rows:
        # Manifest paths are relative to the data folder, one above the manifests.
        if not os.path.exists(row["path"]):
            rel = os.path.relpath(row["path"], os.path.dirname(os.path.abspath(args.manifest)))
            row["path"] = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.manifest))), rel)
    rng = random.Random(1)
    gaps = [0.6, 0.9, 1.2]
    with_pauses, joined, references = [], [], []
    for i, row in enumerate(rows):
        audio = decode(row["path"])
        with_pauses += [audio, faint_noise(gaps[i % 3], rng)]
        joined.append(audio)
        references.append(row["transcript"])
    reference = " ".join(references)

    with tempfile.TemporaryDirectory() as tmp:
        paused_pcm = os.path.join(tmp, "paused.pcm")
        joined_pcm = os.path.join(tmp, "joined.pcm")
        with open(paused_pcm, "wb") as f:
            f.write(b"".join(with_pauses))
        with open(joined_pcm, "wb") as f:
            f.write(b"".join(joined))
        paced = run(args.build, args.model, args.device, paused_pcm, True)
        fast = run(args.build, args.model, args.device, joined_pcm, False)

    latencies = [f["latency"] for f in paced["finals"]]
    stretches = [f["end"] - f["start"] for f in paced["finals"]]
    # Partials per second while speech goes on: those that came between a
    # stretch's first word and its final.
    rates = []
    times = paced["partial_times"]
    for f in paced["finals"]:
        if not f["words"]:
            continue
        begin, end = f["words"][0]["start"], f["words"][-1]["end"]
        if end - begin < 1.0:
            continue
        count = sum(1 for t in times if begin <= t <= end)
        rates.append(count / (end - begin))
    live_wer, whole_wer = score(ev, reference, paced)
    fast_live_wer, fast_whole_wer = score(ev, reference, fast)

    print(f"Live transcription, {len(rows)} utterances of {os.path.basename(args.manifest)}, {args.device}")
    print(f"With pauses (paced like a microphone): {paced['duration']:.1f} s, {len(paced['finals'])} finals, "
          f"stretches {min(stretches):.1f}-{max(stretches):.1f} s")
    print(f"  final latency after the last word: median {statistics.median(latencies):.3f} s, "
          f"max {max(latencies):.3f} s (minimum pause {paced['min_pause']} s included)")
    if rates:
        print(f"  partials per second of speech: median {statistics.median(rates):.1f}, min {min(rates):.1f}")
    print(f"  transcriber busy {paced['live_busy_seconds']:.1f} s for {paced['duration']:.1f} s of audio "
          f"(whole recording at once: {paced['whole_seconds']:.1f} s)")
    print(f"  WER finals {100 * live_wer:.1f}% vs whole recording {100 * whole_wer:.1f}% "
          f"(difference {100 * (live_wer - whole_wer):+.1f} points)")
    print(f"Without pauses (as fast as it goes): {fast['duration']:.1f} s, {len(fast['finals'])} finals")
    print(f"  WER finals {100 * fast_live_wer:.1f}% vs whole recording {100 * fast_whole_wer:.1f}% "
          f"(difference {100 * (fast_live_wer - fast_whole_wer):+.1f} points)")


if __name__ == "__main__":
    sys.exit(main())
