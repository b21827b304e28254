#!/usr/bin/python3
"""Manifest of Debian's telephone prompts (real speech of one US speaker).

    apt-get download asterisk-core-sounds-en-wav asterisk-core-sounds-en
    for f in asterisk-core-sounds-en*.deb; do dpkg-deb -x $f ROOT; done
    training/prompts.py ROOT OUT.tsv

Pairs every prompt of core-sounds-en.txt.gz with its 8 kHz WAV file and
writes a manifest (path, seconds, speaker, transcript, set) as split.py does.
Numbers in the transcripts are spelt out (0-99, and digit by digit above);
prompts that describe a sound ("[beep tone]") or leave text out are dropped.
"""
import argparse
import gzip
import os
import re
import sys
import wave

ONES = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen " \
       "seventeen eighteen nineteen".split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def number_words(n):
    if n < 20:
        return ONES[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else " " + ONES[n % 10])
    return " ".join(ONES[int(d)] for d in str(n))


def spell(text):
    """Transcript with its numbers as words, or None for prompts that are not plain speech."""
    if "[" in text or "..." in text or "<" in text or "#" in text or "*" in text:
        return None
    if re.search(r"\d+(st|nd|rd|th)\b|\d[.,:]\d|%|\$", text):
        return None
    return re.sub(r"\d+", lambda m: number_words(int(m.group(0))), text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root", help="folder the two packages were unpacked into")
    ap.add_argument("out")
    args = ap.parse_args()
    sounds = os.path.join(args.root, "usr/share/asterisk/sounds/en_US_f_Allison")
    text = os.path.join(args.root, "usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz")
    rows = []
    with gzip.open(text, "rt", encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(";") or ":" not in line:
                continue
            name, said = line.split(":", 1)
            path = os.path.join(sounds, name.strip() + ".wav")
            said = spell(said.strip())
            if not said or not os.path.exists(path):
                continue
            try:
                with wave.open(path) as w:
                    seconds = w.getnframes() / w.getframerate()
            except (wave.Error, EOFError):
                continue
            if seconds >= 0.3:
                rows.append((path, seconds, said))
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("path\tseconds\tspeaker\ttranscript\tset\n")
        for path, seconds, said in rows:
            f.write("%s\t%.3f\tasterisk-allison\t%s\tprompts\n" % (path, seconds, said.replace("\t", " ")))
    print("%d prompts, %.2f h" % (len(rows), sum(r[1] for r in rows) / 3600), file=sys.stderr)


if __name__ == "__main__":
    main()
