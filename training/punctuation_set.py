#!/usr/bin/python3
"""A held-out punctuated test set with questions, spoken by the held-out voices.

    training/punctuation_set.py OUT [--count N] [--questions 0.4] [--commas 0.3] [--seed S]
                                [--skip MANIFEST ...] [--jobs J]

Picks N sentences of the conversational text files (dialogues, assistant
commands, Common Voice sentences, meetings) whose words all have a
pronunciation, a share of them questions and a share with a comma inside,
none of them in a --skip manifest and each written only once in those files,
and speaks them with synth.py's held-out voices (flite slt, the slt and ked
HTS voices, espeak-ng en-029 and SVOX Pico es-ES, in turn). Writes
OUT/test.tsv (path, seconds, speaker, transcript, set) and OUT/sentences.txt,
the sentences as written in the text: build_lm.py --exclude leaves those
lines out of the language-model text, so that the set measures punctuation on
sentences the language model has never seen.
"""
import argparse
import collections
import lzma
import os
import random
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth  # noqa: E402
import textnorm  # noqa: E402
from split import read_manifest  # noqa: E402

SOURCES = ("taskmaster4.txt.xz", "sgd.txt.xz", "voice_commands.txt.xz", "commonvoice_en.txt.xz", "ami.txt.xz")


def pick(lex, count, questions, commas, seed, skip):
    lines = []
    for name in SOURCES:
        with lzma.open(os.path.join(synth.DATA, "text", name), "rt", encoding="utf-8", errors="replace") as f:
            lines.extend(l.strip() for l in f)
    once = collections.Counter(lines)
    rng = random.Random(seed)
    rng.shuffle(lines)
    want = {"?": int(count * questions), ",": int(count * commas)}
    want["."] = count - want["?"] - want[","]
    picked = {k: [] for k in want}
    for line in lines:
        if once[line] != 1 or line in skip:
            continue
        words = textnorm.words_of(line)
        if not words or words[-1] not in (".", "?"):
            continue
        plain = [w for w in words if w not in textnorm.PUNCT_TOKEN]
        if not 3 <= len(plain) <= 18 or any(w not in lex for w in plain):
            continue
        kind = "?" if words[-1] == "?" else "," if "," in words else "."
        if len(picked[kind]) < want[kind]:
            picked[kind].append(line)
        if all(len(picked[k]) >= want[k] for k in want):
            break
    out = [line for k in picked for line in picked[k]]
    rng.shuffle(out)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=250)
    ap.add_argument("--questions", type=float, default=0.4, help="share of questions")
    ap.add_argument("--commas", type=float, default=0.3, help="share of statements with a comma")
    ap.add_argument("--seed", type=int, default=131)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--skip", action="append", default=[], help="manifest whose sentences are left out")
    args = ap.parse_args()
    lex = textnorm.load_lexicon()
    skip = frozenset(row["transcript"] for manifest in args.skip for row in read_manifest(manifest))
    texts = pick(lex, args.count, args.questions, args.commas, args.seed, skip)
    os.makedirs(os.path.join(args.out, "wav"), exist_ok=True)
    voices = synth.HELD_OUT + [synth.PICO_HELD_OUT]
    rng = random.Random(args.seed + 1)
    jobs = [(*voices[i % len(voices)], text, os.path.join(args.out, "wav", "p-%05d.wav" % i), rng.randrange(1 << 30),
             args.out, False) for i, text in enumerate(texts)]
    with ThreadPoolExecutor(args.jobs) as pool:
        rows = [(*r, "%s-%s" % job[:2]) for job, r in zip(jobs, pool.map(synth.speak, jobs)) if r]
    with open(os.path.join(args.out, "test.tsv"), "w", encoding="utf-8") as f:
        f.write("path\tseconds\tspeaker\ttranscript\tset\n")
        for path, seconds, speaker, text, voice in rows:
            f.write("%s\t%.3f\t%s\t%s\t%s\n" % (path, seconds, speaker, text.replace("\t", " "), voice))
    with open(os.path.join(args.out, "sentences.txt"), "w", encoding="utf-8") as f:
        for text in texts:
            f.write(text + "\n")
    marks = collections.Counter(textnorm.words_of(r[3])[-1] for r in rows)
    print("%d utterances (%d questions), %.2f h" % (len(rows), marks["?"], sum(r[1] for r in rows) / 3600),
          file=sys.stderr)


if __name__ == "__main__":
    main()
