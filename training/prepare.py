#!/usr/bin/python3
"""Data preparation: audio -> augmented copies -> the engine's own features.

For every utterance of a manifest (training/split.py or synth.py output) with
a transcript that the lexicon covers, writes the network targets and the
features of the clean audio and of augmented copies (speed 0.9 and 1.1,
additive noise, room reverberation, 8 kHz telephone band). Features come from
`quill-features`, i.e. from the engine's own front end, so training sees
exactly what the engine computes.

Output in OUT: NAME.bin (quill-features format) and NAME.json (one record per
feature block sequence, in the same order: id, variant, speaker, text,
targets).
"""
import argparse
import csv
import json
import os
import random
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import textnorm  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def read_audio(path, tmp):
    """16 kHz mono int16 samples of any file (Opus through opusdec, WAV read directly)."""
    if path.endswith(".opus"):
        out = os.path.join(tmp, os.path.basename(path) + ".wav")
        subprocess.run(["opusdec", "--quiet", "--rate", "16000", path, out], check=True)
        path_wav, remove = out, True
    else:
        path_wav, remove = path, False
    with wave.open(path_wav) as w:
        rate, ch, n = w.getframerate(), w.getnchannels(), w.getnframes()
        x = np.frombuffer(w.readframes(n), dtype=np.int16).astype(np.float32)
    if remove:
        os.remove(path_wav)
    if ch > 1:
        x = x.reshape(-1, ch).mean(axis=1)
    if rate != 16000:
        g = np.gcd(rate, 16000)
        x = signal.resample_poly(x, 16000 // g, rate // g).astype(np.float32)
    return x


def write_wav(path, x, rate=16000):
    y = np.clip(np.round(x), -32768, 32767).astype(np.int16)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-9)


def augment(x, kind, rng):
    if kind == "sp09":
        return signal.resample_poly(x, 10, 9), 16000
    if kind == "sp11":
        return signal.resample_poly(x, 10, 11), 16000
    if kind == "noise":
        n = rng.standard_normal(len(x)).astype(np.float32)
        # Pink-ish or brown-ish colouring, chosen at random.
        a = rng.uniform(0.0, 0.98)
        n = signal.lfilter([1.0], [1.0, -a], n)
        snr = rng.uniform(5, 25)
        n *= rms(x) / rms(n) / (10 ** (snr / 20))
        return x + n, 16000
    if kind == "reverb":
        rt60 = rng.uniform(0.15, 0.7)
        length = int(16000 * rt60)
        t = np.arange(length) / 16000
        ir = rng.standard_normal(length) * np.exp(-6.9 * t / rt60)
        ir[0] = 1.0 + abs(ir[0])
        y = signal.fftconvolve(x, ir)[: len(x)]
        return y * (rms(x) / rms(y)), 16000
    if kind == "tel":
        b, a = signal.butter(4, [300 / 8000, 3400 / 8000], btype="band")
        y = signal.lfilter(b, a, x)
        y = signal.resample_poly(y, 1, 2)
        y = y + rng.standard_normal(len(y)) * rms(y) / 300
        return y, 8000
    raise ValueError(kind)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("manifest")
    ap.add_argument("out")
    ap.add_argument("name")
    ap.add_argument("--variants", default="orig", help="comma list of orig,sp09,sp11,noise,reverb,tel,rand")
    ap.add_argument("--features", default=os.path.join(HERE, "..", "build", "tools", "quill-features"))
    ap.add_argument("--tokens", default=os.path.join(HERE, "tokens.txt"))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--empty", action="store_true",
                    help="keep utterances with an empty transcript (noise that must come out as nothing)")
    args = ap.parse_args()

    lex = textnorm.load_lexicon()
    tokens = textnorm.load_tokens(args.tokens)
    index = {t: i for i, t in enumerate(tokens)}
    with open(args.manifest, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    if args.limit:
        rows = rows[: args.limit]
    work = os.path.join(args.out, args.name + "-audio")
    os.makedirs(work, exist_ok=True)
    variants = args.variants.split(",")
    skipped = 0
    items = []
    for i, r in enumerate(rows):
        words = textnorm.words_of(r["transcript"])
        targets = textnorm.token_ids(words, lex, index) if words else None
        if args.empty and words == []:
            targets = []
        if targets is None or (not targets and not args.empty):
            skipped += 1
            continue
        items.append((i, r, words, targets))

    def make(item):
        i, r, words, targets = item
        rng = np.random.default_rng(1000 + i)
        out = []
        x = None
        for v in variants:
            if v == "orig":
                out.append((r["path"], v))
                continue
            if x is None:
                x = read_audio(r["path"], work)
            kind = v if v != "rand" else ["sp09", "sp11", "noise", "reverb", "tel"][rng.integers(5)]
            y, rate = augment(x, kind, rng)
            p = os.path.join(work, "%05d-%s.wav" % (i, kind))
            write_wav(p, y, rate)
            out.append((p, kind))
        return out

    with ThreadPoolExecutor(args.jobs) as pool:
        made = list(pool.map(make, items))
    records = []
    paths = []
    for (i, r, words, targets), files in zip(items, made):
        for p, kind in files:
            paths.append(p)
            records.append({"id": os.path.basename(r["path"]), "variant": kind, "speaker": r["speaker"],
                            "set": r.get("set", ""), "text": " ".join(words), "targets": targets})
    lst = os.path.join(args.out, args.name + ".list")
    with open(lst, "w") as f:
        f.write("\n".join(paths) + "\n")
    subprocess.run([args.features, "features", lst, os.path.join(args.out, args.name + ".bin")], check=False)
    with open(os.path.join(args.out, args.name + ".json"), "w") as f:
        json.dump(records, f)
    print("%s: %d utterances (%d skipped without pronunciations), %d sequences" %
          (args.name, len(items), skipped, len(records)), file=sys.stderr)


if __name__ == "__main__":
    main()
