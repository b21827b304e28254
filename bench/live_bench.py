#!/usr/bin/python3
"""Live transcription benchmark: final latency, partial rate, and the word
error rate of live finals beside that of the same recording transcribed at once.

    bench/live_bench.py [--manifest M] [--offset K] [--limit N] [--sets S] [--model M] [--device cpu:1] [--build build]

Joins N utterances of a manifest (default: LJ Speech, the first 20) into one
recording, twice: with pauses of 0.6, 0.9 and 1.2 s of faint noise between
utterances, and with no gap at all (stretches are then cut at their longest, at
the quietest moment). The first recording with pauses is fed at microphone
pace (latency and partials are measured there); everything else goes as fast
as it can, which gives the same finals. --sets S scores S such recordings of
consecutive utterances and adds up their errors: one recording of 20
utterances (about 360 words) is a small sample, in which the recogniser's
sensitivity to the audio around a word moves the word error rate by several
points either way. Both use build/bench/live_bench. Word error rates use
quill-eval's text normalisation and alignment.

The model was trained on most of LJ001-LJ002; its held-out sentences are
LJ002-0161..0200 (--offset 345 --sets 2).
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


def errors(ev, reference, report):
    """Word errors of the live finals and of the whole recording, and the reference's word count."""
    ref = ev.normalise(reference)
    live = ev.normalise(" ".join(f["text"] for f in report["finals"]))
    whole = ev.normalise(report["whole"]["transcript"])
    return ev.wer(ref, live) * len(ref), ev.wer(ref, whole) * len(ref), len(ref)


def recordings(ev, rows, rng):
    """The utterances joined with pauses of faint noise, and without them."""
    gaps = [0.6, 0.9, 1.2]
    with_pauses, joined, references = [], [], []
    for i, row in enumerate(rows):
        audio = decode(row["path"])
        with_pauses += [audio, faint_noise(gaps[i % 3], rng)]
        joined.append(audio)
        references.append(row["transcript"])
    return b"".join(with_pauses), b"".join(joined), " ".join(references)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", default=os.path.join(DATA, "manifests", "ljspeech-lj001-lj002.tsv"))
    parser.add_argument("--offset", type=int, default=0, help="utterances of the manifest to skip")
    parser.add_argument("--limit", type=int, default=20, help="utterances per recording")
    parser.add_argument("--sets", type=int, default=1, help="recordings of consecutive utterances to score")
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "en-us.quill"))
    parser.add_argument("--device", default="cpu:1")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    ev = load_eval()

    rows = ev.read_manifest(args.manifest)
    for row in rows:
        # Manifest paths are relative to the data folder, one above the manifests.
        if not os.path.exists(row["path"]):
            rel = os.path.relpath(row["path"], os.path.dirname(os.path.abspath(args.manifest)))
            row["path"] = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.manifest))), rel)
    rng = random.Random(1)
    totals = {"paused": [0, 0, 0], "joined": [0, 0, 0]}
    scored = []
    paced = None
    with tempfile.TemporaryDirectory() as tmp:
        for k in range(args.sets):
            first = args.offset + k * args.limit
            chosen = rows[first:first + args.limit]
            if not chosen:
                break
            paused_audio, joined_audio, reference = recordings(ev, chosen, rng)
            paused_pcm = os.path.join(tmp, "paused.pcm")
            joined_pcm = os.path.join(tmp, "joined.pcm")
            with open(paused_pcm, "wb") as f:
                f.write(paused_audio)
            with open(joined_pcm, "wb") as f:
                f.write(joined_audio)
            report = run(args.build, args.model, args.device, paused_pcm, k == 0)
            if k == 0:
                paced = report
            fast = run(args.build, args.model, args.device, joined_pcm, False)
            line = [first, len(chosen)]
            for name, r in (("paused", report), ("joined", fast)):
                e = errors(ev, reference, r)
                totals[name] = [t + v for t, v in zip(totals[name], e)]
                line += [e, len(r["finals"])]
            scored.append(line)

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

    def pct(e):
        return f"WER finals {100 * e[0] / e[2]:.1f}% vs whole recording {100 * e[1] / e[2]:.1f}% " \
               f"(difference {100 * (e[0] - e[1]) / e[2]:+.1f} points)"

    print(f"Live transcription, {os.path.basename(args.manifest)}, {args.device}")
    print(f"With pauses, utterances {args.offset}-{args.offset + args.limit - 1} paced like a microphone: "
          f"{paced['duration']:.1f} s, {len(paced['finals'])} finals, stretches {min(stretches):.1f}-{max(stretches):.1f} s")
    print(f"  final latency after the last word: median {statistics.median(latencies):.3f} s, "
          f"max {max(latencies):.3f} s (minimum pause {paced['min_pause']} s included)")
    if rates:
        print(f"  partials per second of speech: median {statistics.median(rates):.1f}, min {min(rates):.1f}")
    print(f"  transcriber busy {paced['live_busy_seconds']:.1f} s for {paced['duration']:.1f} s of audio "
          f"(whole recording at once: {paced['whole_seconds']:.1f} s)")
    for first, count, paused_e, paused_n, joined_e, joined_n in scored:
        print(f"Utterances {first}-{first + count - 1}: with pauses ({paused_n} finals) {pct(paused_e)}")
        print(f"{'':>{len(f'Utterances {first}-{first + count - 1}: ')}}without pauses ({joined_n} finals) {pct(joined_e)}")
    if len(scored) > 1:
        print(f"All {len(scored)} recordings ({totals['paused'][2]} words): with pauses {pct(totals['paused'])}")
        print(f"{'':>{len(f'All {len(scored)} recordings: ')}}without pauses {pct(totals['joined'])}")


if __name__ == "__main__":
    sys.exit(main())
