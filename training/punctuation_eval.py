#!/usr/bin/python3
"""Precision and recall of the automatic punctuation, per mark.

Transcribes the utterances of a manifest (TSV with a header: path relative to
the manifest or the folder above it, transcript) with the quill command and compares, word by word,
the mark that follows each word in the reference and in the transcript:
",", "." (also "!" and ";" and ":", which the model does not write) and "?".
Only words that the recogniser got right are compared, so recognition errors
do not count as punctuation errors.

Usage: punctuation_eval.py MANIFEST.tsv [--quill build/cli/quill] [--model M]
                           [--sets LJ ...] [--paths-matching REGEX]
"""
import argparse
import csv
import difflib
import json
import os
import re
import subprocess
import sys

MARKS = {",": ",", ".": ".", "!": ".", ";": ".", ":": ".", "?": "?"}


def words_and_marks(text):
    """Lower-case words with the mark that follows each (None when none)."""
    out = []
    for token in re.findall(r"[A-Za-z0-9']+|[,.!?;:]", text):
        if token in MARKS:
            if out:
                out[-1][1] = MARKS[token]
        else:
            out.append([token.lower().strip("'"), None])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("manifest")
    ap.add_argument("--quill", default=os.path.join(os.path.dirname(__file__), "..", "build", "cli", "quill"))
    ap.add_argument("--model")
    ap.add_argument("--paths-matching", default="", help="only manifest paths that match this regular expression")
    args = ap.parse_args()

    # Paths are relative to the manifest's folder, or (the shared data's
    # manifests/ folder) to the folder above it.
    base = os.path.dirname(os.path.abspath(args.manifest))
    with open(args.manifest, newline="", encoding="utf-8") as f:
        rows = [r for r in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE)
                if re.search(args.paths_matching, r["path"])]
    if not rows:
        print("no utterances", file=sys.stderr)
        return 2
    if not os.path.exists(os.path.join(base, rows[0]["path"])):
        base = os.path.dirname(base)
    command = [args.quill, "transcribe", "-q", "-f", "json"] + (["-m", args.model] if args.model else [])
    result = subprocess.run(command + [os.path.join(base, r["path"]) for r in rows], capture_output=True, text=True)
    outputs = json.loads(result.stdout)
    if isinstance(outputs, dict):
        outputs = [outputs]

    counts = {m: {"tp": 0, "fp": 0, "fn": 0} for m in (",", ".", "?")}
    compared = 0
    for row, out in zip(rows, outputs):
        if "error" in out:
            print(f"{row['path']}: {out['error']['status']}", file=sys.stderr)
            continue
        ref = words_and_marks(row["transcript"])
        hyp = words_and_marks(out["transcript"])
        matcher = difflib.SequenceMatcher(a=[w for w, _ in ref], b=[w for w, _ in hyp], autojunk=False)
        for block in matcher.get_matching_blocks():
            for k in range(block.size):
                r, h = ref[block.a + k][1], hyp[block.b + k][1]
                compared += 1
                if r == h:
                    if r:
                        counts[r]["tp"] += 1
                    continue
                if h:
                    counts[h]["fp"] += 1
                if r:
                    counts[r]["fn"] += 1
    print(f"{len(rows)} utterances, {compared} words recognised right and compared")
    print("mark   reference  written  right  precision  recall")
    for mark, c in counts.items():
        written, reference = c["tp"] + c["fp"], c["tp"] + c["fn"]
        precision = f"{c['tp'] / written:.2f}" if written else "-"
        recall = f"{c['tp'] / reference:.2f}" if reference else "-"
        print(f"{mark:>4} {reference:>11} {written:>8} {c['tp']:>6} {precision:>10} {recall:>7}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
