#!/usr/bin/python3
"""Word error rate of long_bench's transcripts against the joined reference.

    /usr/bin/python3 bench/long_wer.py long-bench/joined-10min.1.file.txt [...]

Each transcript is scored against the .ref.txt of its stem (joined-10min.ref.txt
for joined-10min.1.file.txt) with quill-eval's text normalisation and alignment,
the whole recording as one utterance (the alignment is quadratic: up to an hour
or so fits in memory).
"""
import importlib.machinery
import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_eval():
    path = os.path.join(ROOT, "tools", "quill-eval")
    loader = importlib.machinery.SourceFileLoader("quill_eval", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("quill_eval", loader))
    loader.exec_module(module)
    return module


def main(paths):
    ev = load_eval()
    for path in paths:
        stem = os.path.basename(path).split(".")[0]
        with open(os.path.join(os.path.dirname(path), stem + ".ref.txt"), encoding="utf-8") as f:
            ref = ev.normalise(f.read().replace("\n", " "))
        with open(path, encoding="utf-8") as f:
            hyp = ev.normalise(f.read().replace("\n", " "))
        c = ev.error_counts(ev.align(ref, hyp))
        print("%-40s %6d words  WER %5.2f%%  (sub %d, del %d, ins %d)" %
              (os.path.basename(path), len(ref), 100.0 * (c["s"] + c["d"] + c["i"]) / len(ref), c["s"], c["d"], c["i"]))


if __name__ == "__main__":
    main(sys.argv[1:])
