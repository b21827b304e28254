#!/usr/bin/python3
"""Synthetic training speech from neural text-to-speech voices.

Speaks sentences of the language-model text (the same choice as synth.py:
every word has a pronunciation, none of the --skip manifests' sentences) and,
with --digits N, N lone digits and digit strings, with the piper voices
downloaded from the model hub (rhasspy/piper-voices). TRAIN_VOICES speak the
training sentences with varied speed and generator noise, and some of them
pitch-shifted (towards children's and deeper voices); HELD_OUT only speaks
the test sentences, as it is. Writes OUT/{train,test}.tsv manifests like
synth.py's.

    training/piper_synth.py OUT --python VENV/bin/python --train 5000 --test 150 --digits 800 --jobs 5

VENV has `piper-tts` and `huggingface_hub` from PyPI; the voices are fetched
into the usual hub cache on first use.
"""
import argparse
import os
import random
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import textnorm  # noqa: E402
from split import read_manifest  # noqa: E402
from synth import pitch_shift, sentences  # noqa: E402

REPO = "rhasspy/piper-voices"
VOICES = {
    "en_US-ljspeech-medium": "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx",
    "en_GB-cori-high": "en/en_GB/cori/high/en_GB-cori-high.onnx",
    "en_US-john-medium": "en/en_US/john/medium/en_US-john-medium.onnx",
}
TRAIN_VOICES = ["en_US-ljspeech-medium", "en_GB-cori-high"]
HELD_OUT = "en_US-john-medium"
SPEAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "piper", "speak.py")
DIGITS = ["zero", "oh", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]


def fetch(python, voice):
    """The local path of a voice's network (its .json beside it), downloaded once."""
    rel = VOICES[voice]
    code = ("from huggingface_hub import hf_hub_download\n"
            "hf_hub_download(%r, %r)\nprint(hf_hub_download(%r, %r))\n" % (REPO, rel + ".json", REPO, rel))
    return subprocess.run([python, "-c", code], check=True, capture_output=True, text=True).stdout.strip()


def digit_texts(rng, count):
    """Lone digits (two in five) and strings of two to six digits, as words."""
    out = []
    for _ in range(count):
        n = 1 if rng.random() < 0.4 else rng.randint(2, 6)
        out.append(" ".join(rng.choice(DIGITS[1:] if n == 1 else DIGITS) for _ in range(n)))
    return out


def plan(texts, test, digits, out, rng):
    """The jobs (split, voice, path, length scale, noise, width, text, pitch shift in cents or None): the
    first `test` texts spoken as they are by the held-out voice, the rest and `digits` digit strings by the
    training voices."""
    train_texts = texts[test:] + digit_texts(rng, digits)
    rng.shuffle(train_texts)
    jobs = []
    for i, text in enumerate(texts[:test]):
        jobs.append(("test", HELD_OUT, os.path.join(out, "wav", "test-%05d.wav" % i), 1.0, 0.667, 0.8, text, None))
    for i, text in enumerate(train_texts):
        shift = None
        if rng.random() < 0.5:
            # Up to 7 semitones up, 4 down; the speed varies through the length scale.
            shift = rng.choice([rng.randint(200, 700), rng.randint(-400, -150)])
        jobs.append(("train", rng.choice(TRAIN_VOICES), os.path.join(out, "wav", "train-%05d.wav" % i),
                     rng.uniform(0.8, 1.25), rng.uniform(0.4, 0.9), rng.uniform(0.5, 1.0), text, shift))
    return jobs


def run_batch(python, network, jobs):
    """Speaks (path, length, noise, width, text) jobs in one process; returns {path: seconds}."""
    lines = "".join("%s\t%.3f\t%.3f\t%.3f\t%s\n" % (p, l, n, w, t.replace("\t", " ").replace("\n", " "))
                    for p, l, n, w, t in jobs)
    done = subprocess.run([python, SPEAK, network], input=lines, capture_output=True, text=True, check=True)
    seconds = {}
    for line in done.stdout.splitlines():
        path, _, s = line.partition("\t")
        seconds[path] = float(s or 0)
    return seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--python", required=True, help="python of the environment that has piper-tts")
    ap.add_argument("--train", type=int, default=5000)
    ap.add_argument("--test", type=int, default=150)
    ap.add_argument("--digits", type=int, default=0, help="lone digits and digit strings added to the training part")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=93)
    ap.add_argument("--skip", action="append", default=[], help="manifest whose sentences are left out")
    args = ap.parse_args()
    lex = textnorm.load_lexicon()
    os.makedirs(os.path.join(args.out, "wav"), exist_ok=True)
    skip = frozenset(row["transcript"] for manifest in args.skip for row in read_manifest(manifest))
    texts = sentences(lex, args.train + args.test, args.seed, skip)
    jobs = plan(texts, args.test, args.digits, args.out, random.Random(args.seed + 5))
    networks = {v: fetch(args.python, v) for v in VOICES}
    batches = []
    for voice in VOICES:
        mine = [j for j in jobs if j[1] == voice]
        per = max(1, (len(mine) + args.jobs - 1) // args.jobs)
        batches += [(voice, mine[k:k + per]) for k in range(0, len(mine), per)]
    seconds = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for got in pool.map(lambda b: run_batch(args.python, networks[b[0]], [j[2:7] for j in b[1]]), batches):
            seconds.update(got)

    def finish(job):
        split, voice, path, _l, _n, _w, text, shift = job
        if seconds.get(path, 0) < 0.4:
            return None
        speaker = "piper-" + voice
        if shift:
            pitch_shift(path, shift, 1.0)
            speaker += "%+d" % shift
        with wave.open(path) as w:
            return split, path, w.getnframes() / w.getframerate(), speaker, text

    with ThreadPoolExecutor(args.jobs) as pool:
        rows = [r for r in pool.map(finish, jobs) if r]
    for split in ("train", "test"):
        mine = [r for r in rows if r[0] == split]
        with open(os.path.join(args.out, split + ".tsv"), "w", encoding="utf-8") as f:
            f.write("path\tseconds\tspeaker\ttranscript\tset\n")
            for _s, path, secs, speaker, text in mine:
                f.write("%s\t%.3f\t%s\t%s\tsynthetic\n" % (path, secs, speaker, text))
        print("%s: %d utterances, %.2f h" % (split, len(mine), sum(r[2] for r in mine) / 3600), file=sys.stderr)


if __name__ == "__main__":
    main()
