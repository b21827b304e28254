#!/usr/bin/python3
"""Letter-to-sound rules for words missing from the pronunciation dictionary.

Trained on the dictionary itself:
1. Alignment: every letter spells 0, 1 or 2 phones. The probabilities of the
   letter -> phones pieces come from expectation-maximisation over all the
   words (forward-backward sums), then each word takes its best alignment.
2. Rules: for each letter in its context of letters to the left and right,
   the most frequent phones in the aligned dictionary. Contexts grow one side
   at a time (right, then left) up to four letters each side; a context is
   kept only when its answer differs from the answer of the largest smaller
   context kept, so the table stays small. Looking up takes the largest
   context present.

The written table is a text file:
    quill-lts 1
    phones AA AE ...              (the phone inventory)
    L R WINDOW PHONES             (one rule a line: L letters, the letter, R letters;
                                   '#' pads word edges; PHONES '-' for none, pairs joined by '+')

Usage: lts_train.py [--dict FILE] [-o OUT] [--heldout-percent 5] [--evaluate-only]
                   [--min-support N ...] [--alignment-cache PREFIX]
Prints the phone error rate and the word accuracy on the held-out words
(a word counts as right when it equals any of its dictionary pronunciations;
phone errors are counted against the closest one).
"""
import argparse
import collections
import math
import os
import pickle
import sys
import time
import zlib

DEFAULT_DICT = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"
LETTERS = set("abcdefghijklmnopqrstuvwxyz'")
CHAIN = [(0, 0), (0, 1), (1, 1), (1, 2), (2, 2), (2, 3), (3, 3), (3, 4), (4, 4)]
EMPTY = ()


def read_dictionary(path):
    prons = collections.OrderedDict()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2:
                continue
            word = fields[0]
            if word.endswith(")") and "(" in word:
                word = word[: word.rindex("(")]
            if not word or not set(word) <= LETTERS:
                continue
            prons.setdefault(word, []).append(tuple(fields[1:]))
    return prons


def heldout(word, percent):
    return zlib.crc32(word.encode()) % 100 < percent




def align_em(pairs, iterations):
    """pairs: list of (word, phones). Returns the piece probabilities p[letter][piece]."""
    phones = sorted({p for _, ph in pairs for p in ph})
    prob = collections.defaultdict(dict)
    for letter in LETTERS:
        prob[letter][EMPTY] = 0.1
        for p in phones:
            prob[letter][(p,)] = 0.8 / len(phones)
    pair_start = 0.1 / (len(phones) * len(phones))
    for it in range(iterations):
        counts = collections.defaultdict(lambda: collections.defaultdict(float))
        total_log = 0.0
        for word, ph in pairs:
            n, m = len(word), len(ph)
            if m > 2 * n:
                continue
            fwd = [[0.0] * (m + 1) for _ in range(n + 1)]
            fwd[0][0] = 1.0
            for i in range(n):
                pl = prob[word[i]]
                row, nxt = fwd[i], fwd[i + 1]
                for j in range(m + 1):
                    a = row[j]
                    if a == 0.0:
                        continue
                    nxt[j] += a * pl.get(EMPTY, 0.0)
                    if j < m:
                        nxt[j + 1] += a * pl.get((ph[j],), 0.0)
                    if j + 1 < m:
                        nxt[j + 2] += a * pl.get((ph[j], ph[j + 1]), pair_start if it == 0 else 0.0)
            z = fwd[n][m]
            if z <= 0.0:
                continue
            total_log += math.log(z)
            bwd = [[0.0] * (m + 1) for _ in range(n + 1)]
            bwd[n][m] = 1.0
            for i in range(n - 1, -1, -1):
                pl = prob[word[i]]
                c = counts[word[i]]
                row, nxt, f = bwd[i], bwd[i + 1], fwd[i]
                for j in range(m + 1):
                    b = 0.0
                    e = pl.get(EMPTY, 0.0) * nxt[j]
                    b += e
                    if f[j]:
                        c[EMPTY] += f[j] * e / z
                    if j < m:
                        key = (ph[j],)
                        e = pl.get(key, 0.0) * nxt[j + 1]
                        b += e
                        if f[j]:
                            c[key] += f[j] * e / z
                    if j + 1 < m:
                        key = (ph[j], ph[j + 1])
                        e = pl.get(key, pair_start if it == 0 else 0.0) * nxt[j + 2]
                        b += e
                        if f[j]:
                            c[key] += f[j] * e / z
                    row[j] = b
        prob = collections.defaultdict(dict)
        for letter, c in counts.items():
            # Rare pieces are mostly alignment noise: drop them.
            s = sum(c.values())
            kept = {k: v for k, v in c.items() if v >= 2.0 and v / s >= 1e-4}
            s = sum(kept.values())
            prob[letter] = {k: v / s for k, v in kept.items()}
        print(f"  EM iteration {it + 1}: log-likelihood {total_log:.0f}", file=sys.stderr)
    return prob


def best_alignment(word, ph, prob):
    n, m = len(word), len(ph)
    if m > 2 * n:
        return None
    score = [[-1e300] * (m + 1) for _ in range(n + 1)]
    back = [[None] * (m + 1) for _ in range(n + 1)]
    score[0][0] = 0.0
    for i in range(n):
        pl = prob[word[i]]
        for j in range(m + 1):
            a = score[i][j]
            if a <= -1e299:
                continue
            for size in (0, 1, 2):
                if j + size > m:
                    break
                key = tuple(ph[j : j + size])
                p = pl.get(key, 0.0)
                if p <= 0.0:
                    continue
                s = a + math.log(p)
                if s > score[i + 1][j + size]:
                    score[i + 1][j + size] = s
                    back[i + 1][j + size] = (j, key)
    if score[n][m] <= -1e299:
        return None
    out, j = [], m
    for i in range(n, 0, -1):
        pj, key = back[i][j]
        out.append(key)
        j = pj
    return out[::-1]


def window(word, k, left, right):
    padded = "#" * 4 + word + "#" * 4
    k += 4
    return padded[k - left : k + right + 1]


def train_rules(aligned, min_support=1):
    stats = [collections.defaultdict(collections.Counter) for _ in CHAIN]
    for word, pieces in aligned:
        for k, piece in enumerate(pieces):
            for level, (l, r) in enumerate(CHAIN):
                stats[level][window(word, k, l, r)][piece] += 1
    rules = [dict() for _ in CHAIN]
    # Level 0 always kept; larger contexts only where the answer changes (and,
    # with min_support above 1, where that many words back it: measured on the
    # held-out words, every such cut loses more than it saves).
    for level, (l, r) in enumerate(CHAIN):
        for win, counter in stats[level].items():
            best, count = counter.most_common(1)[0]
            if level == 0:
                rules[0][win] = best
                continue
            if count < min_support:
                continue
            if predict_window(rules, win, l, r, level - 1) != best:
                rules[level][win] = best
    return rules


def predict_window(rules, win, left, right, top):
    """Answer of the largest kept context up to level `top`; `win` is the (left, right) window."""
    for level in range(top, -1, -1):
        l, r = CHAIN[level]
        sub = win[left - l : left + 1 + r]
        got = rules[level].get(sub)
        if got is not None:
            return got
    return EMPTY


VOWEL_PHONES = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER", "EY", "IH", "IY", "OW", "OY", "UH", "UW"}
PLAIN_VOWEL = {"a": ("AE",), "e": ("EH",), "i": ("IH",), "o": ("AA",), "u": ("AH",)}


def predict(rules, word):
    """What tools/quill-model/letter_to_sound.cpp reads: each letter by its
    largest context; then a word without any vowel, or a run of two or more
    vowel letters that sounds none, takes the largest smaller context that
    gives a vowel (or the letter's plainest vowel)."""
    l, r = CHAIN[-1]
    n = len(word)
    matches = []
    for k in range(n):
        win = window(word, k, l, r)
        found = []
        for level in range(len(CHAIN) - 1, -1, -1):
            ll, rr = CHAIN[level]
            got = rules[level].get(win[l - ll : l + 1 + rr])
            if got is not None:
                found.append(got)
        matches.append(found)
    chosen = [m[0] if m else EMPTY for m in matches]
    sounds = lambda piece: any(p in VOWEL_PHONES for p in piece)
    any_vowel = any(sounds(c) for c in chosen)
    k = 0
    while k < n:
        if word[k] not in "aeiou":
            k += 1
            continue
        start = k
        while k < n and word[k] in "aeiou":
            k += 1
        sounded = (start > 0 and sounds(chosen[start - 1])) or (k < n and sounds(chosen[k]))
        sounded = sounded or any(sounds(chosen[j]) for j in range(start, k))
        if sounded or (any_vowel and k - start < 2):
            continue
        mended = False
        for j in range(start, k):
            for piece in matches[j][1:]:
                if sounds(piece):
                    chosen[j], mended = piece, True
                    break
            if mended:
                break
        if not mended:
            chosen[start], mended = PLAIN_VOWEL[word[start]], True
        any_vowel = True
    return tuple(p for piece in chosen for p in piece)


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


def write_rules(rules, phones, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write("quill-lts 1\n")
        f.write("phones " + " ".join(phones) + "\n")
        for level, (l, r) in enumerate(CHAIN):
            for win in sorted(rules[level]):
                piece = rules[level][win]
                f.write(f"{l} {r} {win} {'+'.join(piece) if piece else '-'}\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dict", default=DEFAULT_DICT)
    ap.add_argument("-o", "--output", default="tools/quill-model/lts_rules.txt")
    ap.add_argument("--heldout-percent", type=int, default=5)
    ap.add_argument("--iterations", type=int, default=5)
    ap.add_argument("--evaluate-only", action="store_true", help="train without the held-out words, report, write nothing")
    ap.add_argument("--min-support", type=int, action="append",
                    help="words that must back a context rule (default 1); repeat to compare values")
    ap.add_argument("--alignment-cache", metavar="PREFIX",
                    help="keep the alignments in PREFIX-heldout.pickle and PREFIX-all.pickle and reuse them")
    args = ap.parse_args()
    supports = args.min_support or [1]

    start = time.time()
    prons = read_dictionary(args.dict)
    phones = sorted({p for ps in prons.values() for pr in ps for p in pr})
    test = [w for w in prons if heldout(w, args.heldout_percent)]
    train_words = [w for w in prons if not heldout(w, args.heldout_percent)]
    print(f"{len(prons)} words, {len(phones)} phones; {len(test)} held out", file=sys.stderr)

    def align(words, name):
        cache = f"{args.alignment_cache}-{name}.pickle" if args.alignment_cache else None
        if cache and os.path.exists(cache):
            with open(cache, "rb") as f:
                return pickle.load(f)
        pairs = [(w, prons[w][0]) for w in words]
        prob = align_em(pairs, args.iterations)
        aligned = []
        for w, ph in pairs:
            a = best_alignment(w, ph, prob)
            if a is not None:
                aligned.append((w, a))
        print(f"  aligned {len(aligned)} of {len(pairs)} words", file=sys.stderr)
        if cache:
            with open(cache, "wb") as f:
                pickle.dump(aligned, f)
        return aligned

    aligned = align(train_words, "heldout")
    for support in supports:
        rules = train_rules(aligned, support)
        right = errors = length = 0
        for w in test:
            guess = predict(rules, w)
            refs = prons[w]
            d, ref = min((edit_distance(guess, r), r) for r in refs)
            errors += d
            length += len(ref)
            right += d == 0
        print(f"held out, min support {support}: {len(test)} words, phone error rate {100.0 * errors / length:.1f}%, "
              f"word error rate {100.0 * (len(test) - right) / len(test):.1f}%; {sum(len(r) for r in rules)} rules; "
              f"{time.time() - start:.0f} s", file=sys.stderr)
    if args.evaluate_only:
        return
    # The shipped table learns from every word.
    rules = train_rules(align(list(prons), "all"), supports[-1])
    write_rules(rules, phones, args.output)
    print(f"wrote {args.output}: {sum(len(r) for r in rules)} rules", file=sys.stderr)


if __name__ == "__main__":
    main()
