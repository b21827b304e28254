#!/usr/bin/python3
"""Speaker-disjoint splits of the real speech in the shared data folder.

Writes train.tsv, dev.tsv and test.tsv (same columns as the source manifests,
paths made absolute) into the output folder. The split is fixed by rule, not
by random draw, so every tool that needs the held-out set finds the same one:

- speechocean762: speakers in sorted order; every 12th from the 6th is test,
  every 12th from the 12th is dev (about 10 speakers each).
- LJ Speech: LJ002-0161..0180 dev, LJ002-0181..0200 test.
- Spoken digits: speaker "lucas" test, "nicolas" dev.
The untranscribed LibriSpeech clips are speaker material only and are left out.
"""
import argparse
import csv
import os
import sys

DATA = "/work/shared/data"


def read_manifest(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))


def split_of(set_name, row, so_speakers):
    if set_name == "speechocean762":
        i = so_speakers.index(row["speaker"])
        if i % 12 == 5:
            return "test"
        if i % 12 == 11:
            return "dev"
        return "train"
    if set_name == "ljspeech":
        num = int(os.path.basename(row["path"]).split("-")[-1].split(".")[0])
        if "LJ002-" in row["path"] and num >= 181:
            return "test"
        if "LJ002-" in row["path"] and num >= 161:
            return "dev"
        return "train"
    if set_name == "digits":
        return {"lucas": "test", "nicolas": "dev"}.get(row["speaker"], "train")
    raise ValueError(set_name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=DATA, help="shared data folder")
    ap.add_argument("out", help="output folder")
    args = ap.parse_args()
    sets = {
        "speechocean762": "speechocean762-train.tsv",
        "ljspeech": "ljspeech-lj001-lj002.tsv",
        "digits": "fsdd-digits.tsv",
    }
    os.makedirs(args.out, exist_ok=True)
    out = {k: [] for k in ("train", "dev", "test")}
    for name, manifest in sets.items():
        rows = read_manifest(os.path.join(args.data, "manifests", manifest))
        so_speakers = sorted({r["speaker"] for r in rows}) if name == "speechocean762" else []
        for r in rows:
            r = dict(r)
            r["path"] = os.path.join(args.data, r["path"])
            r["set"] = name
            out[split_of(name, r, so_speakers)].append(r)
    for k, rows in out.items():
        with open(os.path.join(args.out, k + ".tsv"), "w", encoding="utf-8") as f:
            f.write("path\tseconds\tspeaker\ttranscript\tset\n")
            for r in rows:
                f.write("\t".join(r[c] for c in ("path", "seconds", "speaker", "transcript", "set")) + "\n")
        hours = sum(float(r["seconds"]) for r in rows) / 3600
        print(f"{k}: {len(rows)} utterances, {hours:.2f} h, {len({r['speaker'] for r in rows})} speakers",
              file=sys.stderr)


if __name__ == "__main__":
    main()
