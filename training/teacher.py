#!/usr/bin/python3
"""Keeps the teacher-labelled clips whose labels the teacher trusts.

    training/teacher.py LABELS.tsv OUT.tsv [--min-logprob -0.3] [--max-no-speech 0.3]

LABELS.tsv: path, seconds, speaker, transcript, avg_logprob, no_speech_prob
(the labelling of the untranscribed LibriSpeech clips by a pretrained
recogniser, a training tool only). Keeps the clips whose mean token log
probability is at least --min-logprob, whose no-speech probability is at
most --max-no-speech and whose every word the lexicon spells, and writes a
manifest as split.py does (speakers prefixed "libri-", set "librispeech").
"""
import argparse
import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import textnorm  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("labels")
    ap.add_argument("out")
    ap.add_argument("--min-logprob", type=float, default=-0.3)
    ap.add_argument("--max-no-speech", type=float, default=0.3)
    args = ap.parse_args()
    lex = textnorm.load_lexicon()
    with open(args.labels, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    keep = []
    for r in rows:
        words = textnorm.words_of(r["transcript"])
        spelt = words and all(w in lex or w in textnorm.PUNCT_TOKEN for w in words)
        if spelt and float(r["avg_logprob"]) > args.min_logprob and float(r["no_speech_prob"]) < args.max_no_speech:
            keep.append(r)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("path\tseconds\tspeaker\ttranscript\tset\n")
        for r in keep:
            f.write("%s\t%s\tlibri-%s\t%s\tlibrispeech\n" % (r["path"], r["seconds"], r["speaker"], r["transcript"]))
    print("%d of %d clips kept, %.2f h" % (len(keep), len(rows), sum(float(r["seconds"]) for r in keep) / 3600),
          file=sys.stderr)


if __name__ == "__main__":
    main()
