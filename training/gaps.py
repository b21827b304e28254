#!/usr/bin/python3
"""Training audio that teaches the network that noise is blank.

    training/gaps.py OUT MANIFEST... [--noise 600] [--joined 900]

Writes OUT/wav/*.wav and OUT/train.tsv (path, seconds, speaker, transcript,
set) with two kinds of utterance:

- noise: 0.4-5 s of silence, dither, coloured noise, mains hum or clicks at
  random levels, with an empty transcript;
- joined: two to five utterances of the given manifests (real or
  synthetic training speech, trimmed to their speech), joined with gaps of
  0.2-1.6 s of such noise; the transcript is theirs in order, so a word
  must not run across a gap.

prepare.py takes the manifest with --empty (empty transcripts kept as
utterances with no targets).
"""
import argparse
import os
import random
import sys
import tempfile

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import textnorm  # noqa: E402
from prepare import read_audio, rms, write_wav  # noqa: E402
from split import read_manifest  # noqa: E402

RATE = 16000


def noise(n, level, rng):
    """n samples of one kind of background, at an RMS of `level`."""
    kind = rng.choice(["silence", "white", "coloured", "coloured", "hum", "clicks"])
    if kind == "silence":
        return rng.standard_normal(n) * rng.uniform(0.0, 3.0)
    if kind == "hum":
        t = np.arange(n) / RATE
        f0 = rng.choice([50.0, 60.0])
        x = sum(rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3)) for k in (1, 2, 3, 5))
        x = x + 0.1 * rng.standard_normal(n)
    elif kind == "clicks":
        x = 0.05 * rng.standard_normal(n)
        for _ in range(rng.randint(1, 1 + n // 4000)):
            p = rng.randrange(n)
            x[p:p + 40] += rng.uniform(-8, 8) * np.exp(-np.arange(len(x[p:p + 40])) / 8.0)
    else:
        x = rng.standard_normal(n)
        if kind == "coloured":
            x = signal.lfilter([1.0], [1.0, -rng.uniform(0.3, 0.99)], x)
    return x * (level / rms(x))


def trimmed(x):
    """The utterance from its first to its last 20 ms frame within 35 dB of its loudest."""
    frames = len(x) // 320
    if frames < 3:
        return x
    e = np.array([rms(x[i * 320:(i + 1) * 320]) for i in range(frames)])
    on = np.nonzero(e > e.max() / 56.0)[0]
    return x[max(0, on[0] - 3) * 320:min(frames, on[-1] + 4) * 320]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("manifests", nargs="+")
    ap.add_argument("--noise", type=int, default=600, help="noise-only utterances")
    ap.add_argument("--joined", type=int, default=900, help="joined utterances")
    ap.add_argument("--seed", type=int, default=3)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    nrng = np.random.default_rng(args.seed)
    lex = textnorm.load_lexicon()
    pool = []
    for m in args.manifests:
        for r in read_manifest(m):
            words = textnorm.words_of(r["transcript"], keep_punctuation=False)
            if words and all(w in lex for w in words) and float(r["seconds"]) < 6.0:
                pool.append((r["path"], " ".join(words)))
    os.makedirs(os.path.join(args.out, "wav"), exist_ok=True)
    rows = []
    tmp = tempfile.mkdtemp()

    class R:  # random.Random's interface over numpy for noise()
        standard_normal = staticmethod(lambda n: nrng.standard_normal(n))
        uniform = staticmethod(rng.uniform)
        choice = staticmethod(rng.choice)
        randint = staticmethod(rng.randint)
        randrange = staticmethod(rng.randrange)

    for i in range(args.noise):
        n = int(RATE * rng.uniform(0.4, 5.0))
        x = noise(n, 10 ** rng.uniform(0.5, 3.3), R)
        path = os.path.join(args.out, "wav", "noise-%05d.wav" % i)
        write_wav(path, x)
        rows.append((path, n / RATE, "noise", ""))
    for i in range(args.joined):
        parts = rng.sample(pool, rng.randint(2, 5))
        pieces, words = [], []
        level = None
        for j, (p, text) in enumerate(parts):
            x = trimmed(read_audio(p, tmp))
            x = x * (3000.0 / rms(x))
            if level is None:
                level = 3000.0 / 10 ** (rng.uniform(8, 40) / 20)
            pieces.append(noise(int(RATE * rng.uniform(0.2, 1.6 if j else 0.8)), level, R))
            pieces.append(x + nrng.standard_normal(len(x)) * level * 0.5)
            words.append(text)
        pieces.append(noise(int(RATE * rng.uniform(0.1, 0.8)), level, R))
        y = np.concatenate(pieces)
        y *= 10 ** rng.uniform(-1.0, 0.3)
        path = os.path.join(args.out, "wav", "joined-%05d.wav" % i)
        write_wav(path, y)
        rows.append((path, len(y) / RATE, "joined", " ".join(words)))
    with open(os.path.join(args.out, "train.tsv"), "w", encoding="utf-8") as f:
        f.write("path\tseconds\tspeaker\ttranscript\tset\n")
        for path, seconds, speaker, text in rows:
            f.write("%s\t%.3f\t%s\t%s\tgaps\n" % (path, seconds, speaker, text))
    print("%d utterances, %.2f h" % (len(rows), sum(r[1] for r in rows) / 3600), file=sys.stderr)


if __name__ == "__main__":
    main()
