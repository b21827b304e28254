#!/usr/bin/python3
"""Builds the language model and the dictionary of the bundled English model.

    training/build_lm.py [OUT_DIR] [--words N] [--lm-ngrams N] [--max-ngrams N] [--max-lines N]
                         [--sources a,b,...] [--transcripts MANIFEST ... [--repeat N]]
                         [--exclude SENTENCES] [--measure [--network NETWORK]]

From the text of ../shared/data/text/*.txt.xz (one sentence per line):
1. The dictionary of candidate words: Debian's pocketsphinx-en-us dictionary
   plus the punctuation words "," "." "?" spoken as the tokens <comma>,
   <period> and <question> (OUT_DIR/dictionary-all.txt).
2. `quill-model lm --order 3 --keep-punctuation --vocab dictionary-all.txt
   --vocab-size N --max-ngrams L`: a trigram model over the N most frequent
   words of the text that the dictionary has (sentence marks kept as words),
   pruned to L n-grams of all orders (OUT_DIR/lm.arpa).
3. The dictionary of the model: the entries of those words only
   (OUT_DIR/dictionary.txt), for `quill-model build --dictionary`.

The final pruning happens in `quill-model build --max-ngrams M`, after the
n-grams over <unk> (which the decoding graph has no use for) are gone, so
that the whole budget M goes to n-grams the graph keeps; those over the
sentence marks <s> and </s> stay (the graph starts after <s> and charges
</s> where a search ends). M sets
the size of the decoding graph (about 6 arcs per bigram or trigram and 3.6
per word) and so the time and memory of engine creation; the defaults
(64 000 words, M = 1 000 000) compose in about half a second of CPU and
135 MiB (docs/model-inputs.md).

With --max-lines, only the first N lines of each text file are read (the
files are sampled into OUT_DIR/text/ first). --transcripts adds the
punctuated transcripts of a training manifest (rows whose transcript has a
",", ".", "?" or "!"; a transcript without its final mark, as LJ Speech's
lines cut mid-sentence are, stays as it is) to the text, --repeat times
(OUT_DIR/text/transcripts.txt): the sentences the network learnt its marks
from, so that the language model's marks agree with them. --exclude leaves
every line of a file (a held-out test set's sentences, as written in the
text) out of the text files (filtered into OUT_DIR/text/). Nothing here goes into git; the
default OUT_DIR is build/lm.

The model is then assembled with (see docs/model-inputs.md):
    quill-model build --tokens training/tokens.txt --dictionary OUT_DIR/dictionary.txt \\
        --arpa OUT_DIR/lm.arpa --max-ngrams M --network NETWORK \\
        --punctuation ", . ?" --sentence-end ". ?" -o MODEL
"""
import argparse
import csv
import glob
import random
import re
import struct
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DICTIONARY = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"


def find_text_dir():
    """../shared/data/text beside the repository (or beside a worktree's parent)."""
    here = ROOT
    while os.path.dirname(here) != here:
        here = os.path.dirname(here)
        candidate = os.path.join(here, "shared", "data", "text")
        if os.path.isdir(candidate):
            return candidate
    return os.path.join(os.path.dirname(ROOT), "shared", "data", "text")


TEXT_DIR = find_text_dir()
PUNCTUATION = [(",", "<comma>"), (".", "<period>"), ("?", "<question>")]


def base_word(entry):
    if entry.endswith(")") and "(" in entry:
        return entry[: entry.rindex("(")]
    return entry


def arpa_unigrams(path):
    words = set()
    with open(path, encoding="utf-8") as f:
        section = None
        for line in f:
            line = line.strip()
            if line.startswith("\\"):
                section = line
                if section == "\\2-grams:":
                    break
                continue
            if section == "\\1-grams:" and line:
                words.add(line.split()[1])
    return words


def read_text(path):
    """The lines of a text file, through xz for .xz."""
    if path.endswith(".xz"):
        xz = subprocess.Popen(["xz", "-dc", path], stdout=subprocess.PIPE)
        yield from xz.stdout
        xz.stdout.close()
        if xz.wait() != 0:
            sys.exit(f"cannot read {path}")
    else:
        with open(path, "rb") as f:
            yield from f


def exclude_lines(texts, sentences, folder):
    """Copies of the text files without the lines of `sentences` (compared
    without surrounding white space); returns their paths."""
    with open(sentences, encoding="utf-8") as f:
        drop = {line.strip().encode("utf-8") for line in f if line.strip()}
    os.makedirs(folder, exist_ok=True)
    out, dropped = [], 0
    for t in texts:
        name = os.path.basename(t)
        target = os.path.join(folder, name[: -len(".xz")] if name.endswith(".xz") else name + ".kept")
        with open(target + ".part", "wb") as f:
            for line in read_text(t):
                if line.strip() in drop:
                    dropped += 1
                else:
                    f.write(line)
        os.replace(target + ".part", target)
        out.append(target)
    print(f"left out {dropped} lines of {len(drop)} sentences", file=sys.stderr)
    return out


def transcript_text(manifests, repeat, folder, plain=False):
    """OUT/text/transcripts.txt: the punctuated transcripts of the manifests
    (with `plain`, every transcript), `repeat` times."""
    lines = []
    for manifest in manifests:
        with open(manifest, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE):
                text = " ".join((row.get("transcript") or "").split())
                if text and (plain or re.search(r"[,.?!]", text)):
                    lines.append(text)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "transcripts.txt")
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(repeat):
            for line in lines:
                f.write(line + "\n")
    print(f"{path}: {len(lines)} {'' if plain else 'punctuated '}transcripts, {repeat} times", file=sys.stderr)
    return path


def placeholder_network(path, hidden=256, layers=2, inputs=80, outputs=43, channels=40):
    """A recognition network record of the trained network's shape with random
    weights: enough to measure the size of the model file and its loading."""
    rng = random.Random(1)

    def linear(inp, out):
        return struct.pack("<ii", inp, out) + bytes(rng.randrange(256) for _ in range(out)) + os.urandom(out * inp)

    blob = struct.pack("<Ii", 0, layers) + b"\x01"
    blob += struct.pack("<i", channels) + struct.pack(f"<{channels}h", *([0] * channels)) + struct.pack(f"<{channels}h", *([1024] * channels))
    for _direction in range(2):
        for i in range(layers):
            blob += linear(inputs if i == 0 else hidden, 3 * hidden) + linear(hidden, 3 * hidden)
    blob += linear(hidden, outputs) + b"en\0"
    with open(path, "wb") as f:
        f.write(blob)


def measure(args):
    """Assembles a model from the results and a network (a placeholder of the
    trained shape unless --network is given), then measures engine creation
    with the command-line transcriber on a short file."""
    network = args.network
    if not network:
        network = os.path.join(args.out, "placeholder-network.bin")
        placeholder_network(network)
    model = os.path.join(args.out, "measure.quill")
    subprocess.run([args.tool, "build", "--tokens", os.path.join(ROOT, "training", "tokens.txt"), "--dictionary",
                    os.path.join(args.out, "dictionary.txt"), "--arpa", os.path.join(args.out, "lm.arpa"), "--network",
                    network, "--max-ngrams", str(args.max_ngrams), "--punctuation", ", . ?", "--sentence-end", ". ?",
                    "-o", model], check=True)
    print(f"{model}: {os.path.getsize(model)} bytes", file=sys.stderr)
    subprocess.run([args.tool, "graph", model, "--repeat", "3"], check=True)
    cli = os.path.join(os.path.dirname(os.path.dirname(args.tool)), "cli", "quill")
    audio = os.path.join(ROOT, "samples", "tones.wav")
    timed = subprocess.run(["/usr/bin/time", "-v", cli, "transcribe", "-m", model, "-d", "cpu:1", audio],
                           capture_output=True, text=True)
    wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", timed.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", timed.stderr)
    cpu = sum(float(x) for x in re.findall(r"(?:User|System) time \(seconds\): (\S+)", timed.stderr))
    print(f"quill transcribe of {os.path.basename(audio)} (exit {timed.returncode}): wall {wall.group(1) if wall else '?'}, "
          f"CPU {cpu:.2f} s, peak RSS {int(rss.group(1)) // 1024 if rss else '?'} MiB", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", nargs="?", default=os.path.join(ROOT, "build", "lm"))
    ap.add_argument("--words", type=int, default=64000, help="vocabulary size (punctuation words included)")
    ap.add_argument("--lm-ngrams", type=int, default=2000000, help="n-grams of all orders in lm.arpa")
    ap.add_argument("--max-ngrams", type=int, default=1000000, help="n-grams of all orders in the model (quill-model build)")
    ap.add_argument("--max-lines", type=int, default=0, help="read only the first N lines of each text file")
    ap.add_argument("--sources", default="", help="comma-separated file stems (default: every file)")
    ap.add_argument("--transcripts", action="append", default=[],
                    help="training manifest whose punctuated transcripts join the text")
    ap.add_argument("--repeat", type=int, default=3, help="times the transcripts are counted")
    ap.add_argument("--plain-transcripts", action="store_true",
                    help="--transcripts also without marks (speechocean762's, the spoken digits')")
    ap.add_argument("--exclude", default="", help="file of sentences left out of the text, one a line")
    ap.add_argument("--text-dir", default=TEXT_DIR)
    ap.add_argument("--dictionary", default=DICTIONARY)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "quill-model"))
    ap.add_argument("--measure", action="store_true",
                    help="then assemble OUT_DIR/measure.quill and time engine creation (build/cli/quill needed)")
    ap.add_argument("--network", default="", help="recognition network record for --measure (default: a placeholder)")
    ap.add_argument("--measure-only", action="store_true", help="measure what OUT_DIR holds, build nothing")
    args = ap.parse_args()
    if args.measure_only:
        measure(args)
        return

    os.makedirs(args.out, exist_ok=True)
    texts = sorted(glob.glob(os.path.join(args.text_dir, "*.txt.xz")))
    if args.sources:
        wanted = set(args.sources.split(","))
        texts = [t for t in texts if os.path.basename(t)[: -len(".txt.xz")] in wanted]
    if not texts:
        sys.exit("no text files")
    if not os.path.exists(args.tool):
        sys.exit(f"{args.tool} is missing: build it with cmake --build build --target quill-model")

    start = time.time()
    if args.max_lines:
        sampled = []
        os.makedirs(os.path.join(args.out, "text"), exist_ok=True)
        for t in texts:
            target = os.path.join(args.out, "text", os.path.basename(t)[: -len(".xz")])
            with open(target, "wb") as f:
                xz = subprocess.Popen(["xz", "-dc", t], stdout=subprocess.PIPE)
                for i, line in enumerate(xz.stdout):
                    if i >= args.max_lines:
                        break
                    f.write(line)
                xz.stdout.close()
                xz.wait()
            sampled.append(target)
        texts = sampled
    if args.exclude:
        texts = exclude_lines(texts, args.exclude, os.path.join(args.out, "text"))
    if args.transcripts:
        texts.append(transcript_text(args.transcripts, args.repeat, os.path.join(args.out, "text"), args.plain_transcripts))

    entries = []
    with open(args.dictionary, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2:
                entries.append((base_word(fields[0]), line.rstrip("\n")))
    everything = os.path.join(args.out, "dictionary-all.txt")
    with open(everything, "w", encoding="utf-8") as f:
        for word, tokens in PUNCTUATION:
            f.write(f"{word} {tokens}\n")
        for _, line in entries:
            f.write(line + "\n")

    arpa = os.path.join(args.out, "lm.arpa")
    command = [args.tool, "lm", *texts, "-o", arpa, "--order", "3", "--keep-punctuation", "--vocab", everything,
               "--vocab-size", str(args.words), "--max-ngrams", str(args.lm_ngrams)]
    print(" ".join(command), file=sys.stderr)
    lm_start = time.time()
    subprocess.run(command, check=True)
    lm_seconds = time.time() - lm_start

    vocabulary = arpa_unigrams(arpa)
    kept = os.path.join(args.out, "dictionary.txt")
    count = 0
    with open(kept, "w", encoding="utf-8") as f:
        for word, tokens in PUNCTUATION:
            if word in vocabulary:
                f.write(f"{word} {tokens}\n")
                count += 1
        for word, line in entries:
            if word in vocabulary:
                f.write(line + "\n")
                count += 1
    print(f"{kept}: {count} pronunciations of {len(vocabulary - {'<s>', '</s>', '<unk>'})} words; "
          f"language model {lm_seconds:.0f} s, all {time.time() - start:.0f} s", file=sys.stderr)
    print("assemble the model with:\n  " + " ".join([
        args.tool, "build", "--tokens", os.path.join(ROOT, "training", "tokens.txt"), "--dictionary", kept,
        "--arpa", arpa, "--max-ngrams", str(args.max_ngrams), "--network", "NETWORK",
        "--punctuation", "', . ?'", "--sentence-end", "'. ?'", "-o", "MODEL"]), file=sys.stderr)
    if args.measure:
        measure(args)


if __name__ == "__main__":
    main()
