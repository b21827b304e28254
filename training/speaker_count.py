#!/usr/bin/python3
"""Recordings of 1 to 6 held-out speakers for tuning and measuring how many
speakers the clustering finds, and the figures on them.

    speaker_count.py section MODEL OUT   the diarization section of MODEL -> OUT/section
                                         (the embeddings and thresholds to start from)
    speaker_count.py make OUT [N]        N `tune` and N `eval` recordings per
                                         speaker count 1..6 (20 by default), their
                                         features and the engine's embeddings
    speaker_count.py words QUILL MODEL OUT
                                         word times of every recording (the
                                         engine's own, without --diarize)
    speaker_count.py measure OUT GROUP [SECTION] [--all-speech]
                                         the engine's clustering (quill-diarize
                                         cluster) with SECTION's thresholds (the
                                         section in OUT by default) on GROUP:
                                         speaker counts, DER, words with the right
                                         speaker one to one, and their spread
                                         (--all-speech: every block counted as
                                         speech, the clustering before pauses
                                         were left out of it)
    speaker_count.py search OUT [MERGE NEW REFERENCE]
                                         merge, new-speaker and reference
                                         thresholds on a fine grid (centred on
                                         the three given, 0.120 0.255 0.21 by
                                         default) on the `tune` recordings,
                                         chosen for the widest margin over the
                                         targets -> OUT/params.txt
    speaker_count.py grid OUT            the merge, new-speaker and reference
                                         thresholds on a grid (the other two
                                         kept) on the `tune` recordings: the most
                                         right speaker counts -> OUT/params.txt
    speaker_count.py tune OUT [TRIALS]   random search of all five thresholds on
                                         the `tune` recordings -> OUT/params.txt
    speaker_count.py screen RUN OUT      every snapshot of a speaker_train.py run
                                         (model-stepN.pt, and model.pt) with the
                                         section's thresholds on a coarse grid on
                                         the `tune` recordings; the best one ->
                                         RUN/best.section and OUT/section (each
                                         snapshot's section beside it)
    speaker_count.py cli QUILL MODEL OUT GROUP
                                         words with the right speaker through
                                         `quill transcribe --diarize` itself

Speakers: the held-out LibriSpeech speakers of speaker_data.py (20 `tune`, 20
`eval`) and the speechocean762 dev and test speakers of split.py (10 each,
adults and children, none of them in any training set); `tune` and `eval`
share no speaker. Every recording is 30-60 s (longer when six speakers each
take a long turn) of one of five kinds:

- turns: turns of 2-8 s;
- short: turns of one short sentence (1-3 s);
- long: turns of 8 s up to a minute (shorter with more speakers);
- dominant: one speaker talks most of the time in long turns, the others
  briefly;
- similar: speakers of close median pitch (same sex and age group);

joined back to back, with pauses or with short overlaps, and heard clean, through
a telephone band (8 kHz file) or with coloured noise at 5-25 dB SNR. A
speaker whose speech runs out starts again from the beginning.
"""
import csv
import json
import os
import random
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy.optimize import linear_sum_assignment

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speaker_data as sd  # noqa: E402
from speaker_data import read_labels, tag_word, truth  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "build", "tools")
RATE = sd.RATE
BLOCK = sd.BLOCK
COLLAR = 8  # blocks: 0.256 s
KINDS = ("turns", "short", "long", "dominant", "similar")
CHANNELS = ("clean", "tel", "clean", "noise")
COUNTS = (1, 2, 3, 4, 5, 6)
# The tuning objective: words with the wrong speaker plus this much per
# speaker counted wrong, averaged over recordings.
COUNT_WEIGHT = 0.05
# The grid keeps only thresholds that find one speaker on at least this share
# of the single-speaker tune recordings (what the earlier clustering did).
SINGLE_FLOOR = 0.7
# The grid's choice keeps to sets within this share of the best words.
WORD_SLACK = 0.01
# Transcribers run side by side (one thread each) for the word times.
WORD_JOBS = 2


def speechocean_groups():
    """The speechocean762 dev and test speakers of split.py."""
    with open(os.path.join(sd.DATA, "manifests/speechocean762-train.tsv")) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    speakers = sorted({r["speaker"] for r in rows})
    tune = [s for i, s in enumerate(speakers) if i % 12 == 11]
    test = [s for i, s in enumerate(speakers) if i % 12 == 5]
    return rows, {"tune": tune, "eval": test}


def median_pitch(x):
    """Median F0 (Hz) of the clearly voiced 40 ms frames, by autocorrelation."""
    frame, hop = 640, 320
    lo, hi = RATE // 450, RATE // 70
    f0 = []
    for i in range(0, min(len(x), 20 * RATE) - frame, hop):
        w = x[i:i + frame] - x[i:i + frame].mean()
        if np.sqrt(np.mean(w ** 2)) < 300.0:
            continue
        spectrum = np.fft.rfft(w * np.hanning(frame), 2 * frame)
        ac = np.fft.irfft(np.abs(spectrum) ** 2)[:frame]
        if ac[0] <= 0:
            continue
        lag = lo + int(np.argmax(ac[lo:hi]))
        if ac[lag] / ac[0] > 0.45:
            f0.append(RATE / lag)
    return float(np.median(f0)) if f0 else 0.0


def pools(out):
    """group -> speaker -> trimmed speech of all their clips."""
    if not os.path.exists(os.path.join(out, "heldout.json")):
        sd.split(out)
    by_group = sd.speaker_pools(out)
    rows, so = speechocean_groups()
    cache = os.path.join(out, "wav-cache")
    for group, speakers in so.items():
        for s in speakers:
            clips = [sd.trim(sd.decode(os.path.join(sd.DATA, r["path"]), cache)) for r in rows if r["speaker"] == s]
            by_group[group]["so" + s] = np.concatenate(clips)
    return by_group


def pick_speakers(pool, pitch, n, kind, rng):
    speakers = sorted(pool)
    if kind != "similar" or n == 1:
        return rng.sample(speakers, n)
    seed = rng.choice(speakers)
    others = sorted((s for s in speakers if s != seed), key=lambda s: (abs(pitch[s] - pitch[seed]), rng.random()))
    return [seed] + others[:n - 1]


def make_recording(pool, speakers, kind, mode, rng, nprng):
    """Audio (float, 16 kHz) and turns (start, end, speaker, segment)."""
    n = len(speakers)
    total = rng.uniform(30.0, 60.0) * RATE
    lengths = {"short": (1.0, 3.0), "turns": (2.0, 8.0), "similar": (2.0, 8.0),
               "long": (8.0, min(60.0, max(12.0, 90.0 / n)))}
    dominant = speakers[0] if kind == "dominant" and n > 1 else None
    order = list(speakers)
    if dominant is None:
        rng.shuffle(order)
    pos = {s: rng.randrange(0, max(1, len(pool[s]) // 3)) for s in speakers}
    turns, t, prev, k = [], 0, None, 0
    while (t < total or k < n) and t < 100 * RATE:
        if k < n:
            s = order[k]
        elif dominant is not None:
            s = dominant if prev != dominant else rng.choice([x for x in speakers if x != dominant])
        else:
            s = rng.choice([x for x in speakers if x != prev] or speakers)
        k += 1
        if dominant is not None:
            lo, hi = (5.0, 14.0) if s == dominant else (1.0, 3.5)
        else:
            lo, hi = lengths[kind]
        length = int(rng.uniform(lo, hi) * RATE)
        src = pool[s]
        seg = np.zeros(0, dtype=np.float32)
        while len(seg) < length:
            if pos[s] >= len(src):
                pos[s] = 0
            piece = src[pos[s]:pos[s] + length - len(seg)]
            pos[s] += len(piece)
            seg = np.concatenate([seg, piece])
        if turns and (mode == "pause" or n == 1):
            t += int(rng.uniform(0.3, 1.5) * RATE)
        elif turns and mode == "overlap":
            t = max(turns[-1][0] + RATE, t - int(rng.uniform(0.2, 0.7) * RATE))
        turns.append((t, t + len(seg), s, seg))
        t += len(seg)
        prev = s
    audio = nprng.normal(0.0, 20.0, t + RATE // 2).astype(np.float32)
    for start, end, _s, seg in turns:
        audio[start:end] += seg
    return audio, turns


def make(out, count=20):
    import prepare
    by_group = pools(out)
    pitch = {s: median_pitch(x) for g in by_group.values() for s, x in g.items()}
    with open(os.path.join(out, "pitch.json"), "w") as f:
        json.dump(pitch, f, indent=1)
    wav_dir = os.path.join(out, "count")
    os.makedirs(wav_dir, exist_ok=True)
    meta = []
    for group in ("tune", "eval"):
        rng = random.Random("count-" + group)
        nprng = np.random.default_rng(len(group))
        pool = by_group[group]
        for n in COUNTS:
            for i in range(count):
                kind = KINDS[i % len(KINDS)]
                if n == 1 and kind in ("dominant", "similar"):
                    kind = "turns" if kind == "dominant" else "long"
                channel = CHANNELS[(i // len(KINDS)) % len(CHANNELS)]
                mode = rng.choice(("join", "pause", "overlap"))
                speakers = pick_speakers(pool, pitch, n, kind, rng)
                audio, turns = make_recording(pool, speakers, kind, mode, rng, nprng)
                rate = RATE
                if channel != "clean":
                    audio, rate = prepare.augment(audio.astype(np.float64), channel, nprng)
                name = "%s-%d-%s-%s-%s-%d" % (group, n, kind, mode, channel, i)
                path = os.path.join(wav_dir, name + ".wav")
                prepare.write_wav(path, audio, rate)
                meta.append({"name": name, "group": group, "speakers": n, "kind": kind, "mode": mode,
                             "channel": channel, "wav": path, "seconds": len(audio) / rate,
                             "turns": [[a, b, s, sd.speech_blocks(seg).astype(int).tolist()]
                                       for a, b, s, seg in turns]})
    with open(os.path.join(out, "count.json"), "w") as f:
        json.dump(meta, f)
    with open(os.path.join(out, "count.list"), "w") as f:
        f.write("".join(m["wav"] + "\n" for m in meta))
    print(len(meta), "recordings, %.2f h" % (sum(m["seconds"] for m in meta) / 3600), flush=True)
    features(out)


def features(out):
    """Features with the engine's front end, then the engine's embeddings."""
    feats, emb = os.path.join(out, "count.bin"), os.path.join(out, "count.emb")
    subprocess.run([os.path.join(TOOLS, "quill-features"), "features", os.path.join(out, "count.list"), feats],
                   check=True)
    section = os.path.join(out, "section")
    if os.path.exists(section):
        subprocess.run([os.path.join(TOOLS, "quill-diarize"), "embed", section, feats, emb], check=True)


def read_embeddings(path):
    data = np.fromfile(path, dtype=np.uint8)
    out, pos = [], 0
    while pos + 8 <= len(data):
        n, d = np.frombuffer(data[pos:pos + 8].tobytes(), dtype=np.int32)
        pos += 8
        out.append(np.frombuffer(data[pos:pos + 4 * n * d].tobytes(), dtype=np.float32).reshape(n, d))
        pos += 4 * n * d
    return out


def der(labels, ref):
    """(errors, scored speech) per block outside a 0.25 s collar around every
    change, after the best one-to-one mapping; label 0 (the non-speech
    reference cluster) is no speaker."""
    T = len(ref)
    keep = np.ones(T, dtype=bool)
    for t in range(1, T):
        if ref[t] != ref[t - 1]:
            keep[max(0, t - COLLAR):t + COLLAR] = False
    speakers = sorted(set().union(*ref))
    R = np.zeros((T, len(speakers)), dtype=np.int64)
    for t in range(T):
        for s in ref[t]:
            R[t, speakers.index(s)] = 1
    R, labels = R[keep], np.asarray(labels)[keep]
    clusters = np.unique(labels[labels > 0])
    right = np.zeros(len(labels), dtype=np.int64)
    if len(clusters):
        onehot = (labels[:, None] == clusters[None, :]).astype(np.int64)
        rows, cols = linear_sum_assignment(-(onehot.T @ R))
        spk_of = np.full(len(clusters), -1)
        spk_of[rows] = cols
        hyp = labels > 0
        mapped = spk_of[np.where(hyp, np.searchsorted(clusters, labels), 0)]
        ok = hyp & (mapped >= 0)
        right[ok] = R[np.nonzero(ok)[0], mapped[ok]]
    nr = R.sum(axis=1)
    nh = (labels > 0).astype(np.int64)
    return int((np.maximum(nr, nh) - right).sum()), int(nr.sum())


def speakers_at(meta, seconds):
    at = seconds * RATE
    return [t[2] for t in meta["turns"] if t[0] <= at < t[1]]


def right_words(tags, truths):
    """(words with the right speaker, scored words): tags mapped one to one
    onto speakers by word counts; tag 0 (non-speech) and words outside every
    turn count as wrong and unscored respectively."""
    speakers = sorted({s for who in truths for s in who})
    found = sorted(set(tags) - {0, -1})
    count = np.zeros((len(found), len(speakers)))
    for tag, who in zip(tags, truths):
        if tag in found:
            for s in who:
                count[found.index(tag), speakers.index(s)] += 1
    rows, cols = linear_sum_assignment(-count) if found and speakers else ([], [])
    mapping = {found[r]: speakers[c] for r, c in zip(rows, cols)}
    right = sum(1 for tag, who in zip(tags, truths) if who and mapping.get(tag) in who)
    return right, sum(1 for who in truths if who)


def words(quill, model, out):
    """Word spans of every recording, by the engine without --diarize, in
    blocks: (first, last) as the engine's assembly maps word times."""
    with open(os.path.join(out, "count.json")) as f:
        metas = json.load(f)
    from concurrent.futures import ThreadPoolExecutor

    def run(chunk):
        args = [quill, "transcribe", "--model", model, "--device", "cpu:1", "--quiet", "--format", "json"]
        res = json.loads(subprocess.run(args + [m["wav"] for m in chunk], capture_output=True, check=True).stdout)
        return [res] if isinstance(res, dict) else res

    chunks = [metas[i:i + 20] for i in range(0, len(metas), 20)]
    with ThreadPoolExecutor(WORD_JOBS) as pool:
        spans = [[[w["start"], w["end"]] for w in r["words"]] for res in pool.map(run, chunks) for r in res]
    with open(os.path.join(out, "words.json"), "w") as f:
        json.dump(spans, f)


def word_blocks(start, end):
    return max(int(round(start / 0.032)) - 1, 0), max(int(round(end / 0.032)) - 1, 0)


def read_features(path):
    """The engine's features of every recording (`quill-features features`):
    blocks x 80 int16 each, None for a recording that could not be read."""
    data = np.fromfile(path, dtype=np.uint8)
    out, pos = [], 0
    while pos + 4 <= len(data):
        n = int(np.frombuffer(data[pos:pos + 4].tobytes(), dtype=np.int32)[0])
        pos += 4
        if n <= 0:
            out.append(None)
            continue
        out.append(np.frombuffer(data[pos:pos + 160 * n].tobytes(), dtype=np.int16).reshape(n, 80))
        pos += 160 * n
    return out


def load(out, group, emb="count.emb"):
    """metas, embeddings, word spans and features of GROUP's recordings."""
    with open(os.path.join(out, "count.json")) as f:
        metas = json.load(f)
    embs = read_embeddings(os.path.join(out, emb))
    with open(os.path.join(out, "words.json")) as f:
        spans = json.load(f)
    feats = read_features(os.path.join(out, "count.bin"))
    sel = [i for i, m in enumerate(metas) if m["group"] == group]
    return [metas[i] for i in sel], [embs[i] for i in sel], [spans[i] for i in sel], [feats[i] for i in sel]


def section_thresholds(section, dim):
    """The five thresholds of a section whose reference has `dim` values (it
    ends with them, after int32 n)."""
    with open(section, "rb") as f:
        blob = f.read()
    at = len(blob) - 4 * dim - 4 - 20
    return [float(v) for v in np.frombuffer(blob[at:at + 20], dtype="<f4")]


def cluster_sets(sets, section, embs, feats=None):
    """The engine's clustering of every recording once per threshold set; with
    the recordings' features the pauses are found as the engine finds them,
    without them every block counts as speech (the clustering before pauses
    were left out of it)."""
    with tempfile.TemporaryDirectory() as tmp:
        emb, thr, lab, fea = (os.path.join(tmp, k) for k in ("emb", "thr", "lab", "fea"))
        with open(emb, "wb") as f:
            for e in embs:
                f.write(np.array(e.shape, dtype=np.int32).tobytes() + e.astype(np.float32).tobytes())
        with open(thr, "w") as f:
            f.write("".join(" ".join(repr(float(v)) for v in s) + "\n" for s in sets))
        args = [os.path.join(TOOLS, "quill-diarize"), "cluster", section, emb, thr, lab]
        if feats is not None:
            with open(fea, "wb") as f:
                for x in feats:
                    f.write(np.array([x.shape[0]], dtype=np.int32).tobytes() + x.astype("<i2").tobytes())
            args.append(fea)
        subprocess.run(args, check=True)
        labels = read_labels(lab)
    return [labels[i * len(embs):(i + 1) * len(embs)] for i in range(len(sets))]


def evaluate(metas, embs, spans, labels):
    """Per recording: (true count, found count, DER errors, scored, right words,
    scored words, speakers the words show). The found count is the speaker
    clusters'; the last, the different tags the words carry, 0 included, is
    what a reader of the command's output sees, where tag 0 is a speaker."""
    rows = []
    for m, e, sp, lab in zip(metas, embs, spans, labels):
        ref = truth(m, len(e))
        errors, scored = der(lab, ref)
        tags, who = [], []
        for s, t in sp:
            f, last = word_blocks(s, t)
            tags.append(tag_word(lab, f, min(last, len(lab) - 1)))
            who.append(speakers_at(m, 0.5 * (s + t)))
        right, total = right_words(tags, who)
        shown = len(set(tags) - {-1})
        rows.append((m["speakers"], len(np.unique(lab[lab > 0])), errors, scored, right, total, shown))
    return rows


def objective(rows):
    word_err = np.mean([1.0 - r[4] / max(r[5], 1) for r in rows])
    return float(word_err + COUNT_WEIGHT * np.mean([abs(r[1] - r[0]) for r in rows]))


def report(rows, metas=None):
    lines = ["| Speakers | Recordings | Right count | Found (min-max, mean) | DER | Words right one to one | "
             "Words per recording: median, worst |", "|---|---|---|---|---|---|---|"]
    for n in list(COUNTS) + [None]:
        sel = [r for r in rows if n is None or r[0] == n]
        if not sel:
            continue
        found = [r[1] for r in sel]
        per = [100.0 * r[4] / r[5] for r in sel if r[5]]
        lines.append("| %s | %d | %d (%.0f%%) | %d-%d, %.2f | %.1f%% | %.1f%% (%d/%d) | %.1f%%, %.1f%% |" % (
            n if n else "all", len(sel), sum(1 for r in sel if r[1] == r[0]),
            100.0 * sum(1 for r in sel if r[1] == r[0]) / len(sel), min(found), max(found), np.mean(found),
            100.0 * sum(r[2] for r in sel) / max(1, sum(r[3] for r in sel)),
            100.0 * sum(r[4] for r in sel) / max(1, sum(r[5] for r in sel)), sum(r[4] for r in sel),
            sum(r[5] for r in sel), np.median(per) if per else 0, min(per) if per else 0))
    sel = [r for r in rows if 2 <= r[0] <= 4]
    if sel:
        lines.append("2-4 speakers: right count %d/%d (%.0f%%), words %.1f%%; DER per recording: median %.1f%%, "
                     "90th percentile %.1f%%" % (
                         sum(1 for r in sel if r[1] == r[0]), len(sel),
                         100.0 * sum(1 for r in sel if r[1] == r[0]) / len(sel),
                         100.0 * sum(r[4] for r in sel) / max(1, sum(r[5] for r in sel)),
                         np.median([100.0 * r[2] / max(1, r[3]) for r in sel]),
                         np.percentile([100.0 * r[2] / max(1, r[3]) for r in sel], 90)))
    if rows and len(rows[0]) > 6:
        one = [r for r in rows if r[0] == 1]
        lines.append("speakers the words show (tag 0 a speaker of its own): one speaker on %d/%d, the right count "
                     "for 2-4 on %d/%d" % (sum(1 for r in one if r[6] == 1), len(one),
                                           sum(1 for r in sel if r[6] == r[0]), len(sel)))
    if metas:
        for key in ("kind", "channel", "mode"):
            parts = []
            for v in sorted({m[key] for m in metas}):
                sel = [r for m, r in zip(metas, rows) if m[key] == v]
                parts.append("%s %d/%d counts, %.1f%% words" % (
                    v, sum(1 for r in sel if r[1] == r[0]), len(sel),
                    100.0 * sum(r[4] for r in sel) / max(1, sum(r[5] for r in sel))))
            lines.append("by %s: %s" % (key, "; ".join(parts)))
    return "\n".join(lines)


def measure(out, group, section=None, all_speech=False):
    section = section or os.path.join(out, "section")
    metas, embs, spans, feats = load(out, group)
    labels = cluster_sets([section_thresholds(section, embs[0].shape[1])], section, embs,
                          None if all_speech else feats)[0]
    rows = evaluate(metas, embs, spans, labels)
    print("thresholds", " ".join("%.4f" % v for v in section_thresholds(section, embs[0].shape[1])))
    print(report(rows, metas))
    return rows


def section(model, out):
    from model_label import without_label
    with open(model, "rb") as f:
        blob = without_label(f.read())
    at = blob.rfind(b"mirlow2.0.X")  # the diarization section ends the file
    if at < 0:
        sys.exit("%s has no diarization section" % model)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "section"), "wb") as f:
        f.write(blob[at:])


def count_stats(metas, rows):
    """Right counts for one speaker and for 2-4, their shares summed, and the
    share of 2-4-speaker words with the right speaker."""
    one = [r for r in rows if r[0] == 1]
    few = [r for r in rows if 2 <= r[0] <= 4]
    right1 = sum(1 for r in one if r[1] == 1)
    right24 = sum(1 for r in few if r[1] == r[0])
    words = sum(r[4] for r in few) / max(1, sum(r[5] for r in few))
    return right1, right24, right1 / max(1, len(one)) + right24 / max(1, len(few)), words


def grid(out):
    """Merge 0.06-0.16 by 0.01, new speaker 0.20-0.40 by 0.02 and reference
    0.15-0.30 by 0.05, the other two thresholds as the section has them, on
    the `tune` recordings. Chosen: the most right speaker counts (the shares
    of right counts for one speaker and for 2-4 speakers, summed) among the
    sets whose words with the right speaker (2-4 speakers) lie within
    WORD_SLACK of the best set's; the objective breaks ties."""
    sec = os.path.join(out, "section")
    metas, embs, spans, feats = load(out, "tune")
    current = section_thresholds(sec, embs[0].shape[1])
    sets = [[m, current[1], n, current[3], r] for m in np.arange(0.06, 0.1601, 0.01)
            for n in np.arange(0.20, 0.4001, 0.02) for r in (0.15, 0.2, 0.25, 0.3)]
    scored = []
    for s, lab in zip(sets, cluster_sets(sets, sec, embs, feats)):
        rows = evaluate(metas, embs, spans, lab)
        scored.append((count_stats(metas, rows), objective(rows), s))
    best_words = max(st[3] for st, _o, _s in scored)
    near = [r for r in scored if r[0][3] >= best_words - WORD_SLACK]
    near.sort(key=lambda r: (-r[0][2], r[1]))
    n1 = sum(1 for m in metas if m["speakers"] == 1)
    n24 = sum(1 for m in metas if 2 <= m["speakers"] <= 4)
    for (right1, right24, _share, words), obj, s in near[:10]:
        print("merge %.2f new speaker %.2f reference %.2f: one speaker %d/%d, 2-4 %d/%d, words %.1f%%, "
              "objective %.4f" % (s[0], s[2], s[4], right1, n1, right24, n24, 100 * words, obj))
    chosen = near[0][2]
    with open(os.path.join(out, "params.txt"), "w") as f:
        f.write(" ".join(repr(float(v)) for v in chosen) + "\n")
    print("chosen: merge %.2f new speaker %.2f reference %.2f" % (chosen[0], chosen[2], chosen[4]))


# The targets the search aims at: one speaker found on this share of the
# single-speaker recordings, the right count on this share of the 2- to
# 4-speaker ones, this share of their words with the right speaker.
TARGETS = (0.95, 0.80, 0.95)


def target_shares(rows):
    one = [r for r in rows if r[0] == 1]
    few = [r for r in rows if 2 <= r[0] <= 4]
    return (sum(1 for r in one if r[1] == 1) / max(1, len(one)), sum(1 for r in few if r[1] == r[0]) / max(1, len(few)),
            sum(r[4] for r in few) / max(1, sum(r[5] for r in few)))


def search(out, centre=(0.120, 0.255, 0.21)):
    """Merge 0.110-0.130 by 0.002, new speaker 0.230-0.280 by 0.005 and
    reference 0.15-0.27 by 0.03 (the grid around `centre`: another
    section's distances may lie elsewhere), the other two thresholds as the
    section has them, on the `tune` recordings. A set's margin is its smallest lead over
    TARGETS, taken from the mean shares of the set and its grid neighbours
    (one step of merge and new speaker either way, same reference), so that
    the choice sits inside a region that meets the targets rather than on a
    lucky point; chosen: the widest margin among the sets that meet the
    targets themselves (the best objective if none does)."""
    sec = os.path.join(out, "section")
    metas, embs, spans, feats = load(out, "tune")
    current = section_thresholds(sec, embs[0].shape[1])
    merges = [round(centre[0] + 0.002 * (i - 5), 3) for i in range(11)]
    news = [round(centre[1] + 0.005 * (i - 5), 3) for i in range(11)]
    refs = [round(centre[2] + 0.03 * (i - 2), 3) for i in range(5)]
    sets = [[m, current[1], n, current[3], r] for m in merges for n in news for r in refs]
    shares = {}
    for s, lab in zip(sets, cluster_sets(sets, sec, embs, feats)):
        rows = evaluate(metas, embs, spans, lab)
        shares[(s[0], s[2], s[4])] = (target_shares(rows), objective(rows))

    def lead(sh):
        return min(a - t for a, t in zip(sh, TARGETS))

    scored = []
    for (m, n, r), (sh, obj) in shares.items():
        i, j = merges.index(m), news.index(n)
        near = [shares[(merges[a], news[b], r)][0] for a in range(max(0, i - 1), min(len(merges), i + 2))
                for b in range(max(0, j - 1), min(len(news), j + 2))]
        scored.append((lead(sh) >= 0, lead(np.mean(near, axis=0)), -obj, (m, n, r), sh))
    scored.sort(reverse=True)
    for ok, margin, obj, (m, n, r), sh in scored[:10]:
        print("merge %.3f new speaker %.3f reference %.2f: one speaker %.1f%%, 2-4 counts %.1f%%, words %.2f%%; "
              "margin around it %.4f%s" % (m, n, r, 100 * sh[0], 100 * sh[1], 100 * sh[2], margin,
                                          "" if ok else " (misses a target)"))
    m, n, r = scored[0][3]
    if not scored[0][0]:
        m, n, r = max(shares, key=lambda k: -shares[k][1])
    chosen = [m, current[1], n, current[3], r]
    with open(os.path.join(out, "params.txt"), "w") as f:
        f.write(" ".join(repr(float(v)) for v in chosen) + "\n")
    print("chosen: merge %.3f new speaker %.3f reference %.2f" % (m, n, r))


def tune(out, trials=300):
    section = os.path.join(out, "section")
    metas, embs, spans, feats = load(out, "tune")
    current = section_thresholds(section, embs[0].shape[1])
    rng = random.Random(11)
    sets = [current]
    for _ in range(trials):
        sets.append([rng.uniform(0.05, 0.5), rng.uniform(0.1, 0.8), rng.uniform(0.05, 0.6),
                     rng.uniform(0.1, 0.8), rng.uniform(0.0, 0.35)])

    def run(batch):
        return [(objective(evaluate(metas, embs, spans, lab)), s) for s, lab in
                zip(batch, cluster_sets(batch, section, embs, feats))]

    scored = run(sets)
    scored.sort(key=lambda r: r[0])
    local = []
    for _, base in scored[:5]:
        for _ in range(trials // 10):
            local.append([min(0.95, max(0.0, v + rng.gauss(0.0, 0.02))) for v in base])
    scored += run(local)
    scored.sort(key=lambda r: r[0])
    print("current %s: objective %.4f" % (" ".join("%.4f" % v for v in current), run([current])[0][0]))
    for obj, s in scored[:5]:
        print("best    %s: objective %.4f" % (" ".join("%.4f" % v for v in s), obj))
    with open(os.path.join(out, "params.txt"), "w") as f:
        f.write(" ".join("%.4f" % v for v in scored[0][1]) + "\n")


def with_reference(section, reference):
    """The section with another reference centroid (it ends the section)."""
    dim = len(reference)
    return section[:len(section) - 4 * dim] + np.asarray(reference, dtype="<f4").tobytes()


def reference_of(metas, embs):
    """Mean direction of the engine's embeddings of the blocks where no one
    speaks (pauses, the noise floor, leading and trailing silence)."""
    quiet = [e[[t for t, who in enumerate(truth(m, len(e))) if not who]] for m, e in zip(metas, embs)]
    v = np.concatenate(quiet).astype(np.float64).mean(axis=0)
    return (v / np.linalg.norm(v)).astype(np.float32)


def snapshot_section(step_model, run, base_section):
    """The section of one snapshot: its network, the thresholds of
    `base_section`, and a reference from the `tune` recordings' non-speech."""
    import torch
    import speaker_export as ex
    from speaker_from_section import read_section
    with open(base_section, "rb") as f:
        _m, _o, _s, thresholds, reference, _wc = read_section(f.read())
    model, offset, scale = ex.load(run)
    model.load_state_dict(torch.load(step_model))
    model.fake_quant = True
    return ex.section_bytes(model, offset, scale, thresholds, reference)


def coarse_sets(current):
    return [[m, current[1], n, current[3], r] for m in np.arange(0.04, 0.1801, 0.02)
            for n in np.arange(0.16, 0.4001, 0.04) for r in (0.1, 0.2)]


def best_of(metas, embs, spans, feats, sets, section):
    """(objective, right counts (1, 2-4, 1-6), thresholds) of the best set
    that meets the single-speaker floor (or the best of all if none does)."""
    singles = sum(1 for m in metas if m["speakers"] == 1)
    scored = []
    for s, lab in zip(sets, cluster_sets(sets, section, embs, feats)):
        rows = evaluate(metas, embs, spans, lab)
        right = [sum(1 for r in rows if r[1] == r[0] and lo <= r[0] <= hi) for lo, hi in ((1, 1), (2, 4), (1, 6))]
        scored.append((objective(rows), right, s))
    scored.sort(key=lambda r: r[0])
    return next((r for r in scored if r[1][0] >= SINGLE_FLOOR * singles), scored[0]), scored


def screen(run, out):
    import shutil
    import glob
    steps = sorted(glob.glob(os.path.join(run, "model-step*.pt")),
                   key=lambda p: int(p.rsplit("step", 1)[1][:-3]))
    steps += [os.path.join(run, "model.pt")]
    base = os.path.join(out, "section")
    feats_path = os.path.join(out, "count.bin")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        sec, emb = os.path.join(tmp, "section"), os.path.join(tmp, "count.emb")
        for step in steps:
            blob = snapshot_section(step, run, base)
            with open(sec, "wb") as f:
                f.write(blob)
            subprocess.run([os.path.join(TOOLS, "quill-diarize"), "embed", sec, feats_path, emb], check=True,
                           capture_output=True)
            metas, embs, spans, feats = load(out, "tune", emb)
            blob = with_reference(blob, reference_of(metas, embs))
            with open(sec, "wb") as f:
                f.write(blob)
            (obj, right, s), _ = best_of(metas, embs, spans, feats,
                                         coarse_sets(section_thresholds(sec, embs[0].shape[1])), sec)
            print("%s: objective %.4f, right counts %d (1), %d (2-4), %d (1-6); merge %.2f new %.2f ref %.2f" % (
                os.path.basename(step), obj, *right, s[0], s[2], s[4]), flush=True)
            results.append((obj, step, blob))
            with open(step[:-3] + ".section", "wb") as f:
                f.write(blob)
    obj, step, blob = min(results, key=lambda r: r[0])
    with open(os.path.join(run, "best.section"), "wb") as f:
        f.write(blob)
    shutil.copy(os.path.join(run, "best.section"), os.path.join(out, "section"))
    subprocess.run([os.path.join(TOOLS, "quill-diarize"), "embed", os.path.join(out, "section"), feats_path,
                    os.path.join(out, "count.emb")], check=True, capture_output=True)
    print("best: %s (objective %.4f) -> %s" % (os.path.basename(step), obj, os.path.join(out, "section")))


def cli(quill, model, out, group):
    """Words with the right speaker as `quill transcribe --diarize` tags them."""
    with open(os.path.join(out, "count.json")) as f:
        metas = [m for m in json.load(f) if m["group"] == group]
    from concurrent.futures import ThreadPoolExecutor

    def run(chunk):
        args = [quill, "transcribe", "--diarize", "--model", model, "--device", "cpu:1", "--quiet", "--format",
                "json"]
        res = json.loads(subprocess.run(args + [m["wav"] for m in chunk], capture_output=True, check=True).stdout)
        return list(zip(chunk, [res] if isinstance(res, dict) else res))

    rows = []
    chunks = [metas[i:i + 20] for i in range(0, len(metas), 20)]
    with ThreadPoolExecutor(WORD_JOBS) as pool:
        done = [pair for part in pool.map(run, chunks) for pair in part]
    for m, r in done:
        ws = r["words"]
        right, total = right_words([w["speaker"] for w in ws],
                                   [speakers_at(m, 0.5 * (w["start"] + w["end"])) for w in ws])
        found = len({w["speaker"] for w in ws} - {0, -1})
        rows.append((m["speakers"], found, 0, 0, right, total, len({w["speaker"] for w in ws} - {-1})))
    print("speaker counts here are the tags words carry; DER is not measured by this command")
    print(report(rows, metas))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "section":
        section(sys.argv[2], sys.argv[3])
    elif cmd == "grid":
        grid(sys.argv[2])
    elif cmd == "make":
        make(sys.argv[2], *(int(a) for a in sys.argv[3:4]))
    elif cmd == "features":
        features(sys.argv[2])
    elif cmd == "words":
        words(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "measure":
        rest = [a for a in sys.argv[4:] if a != "--all-speech"]
        measure(sys.argv[2], sys.argv[3], *rest[:1], all_speech="--all-speech" in sys.argv[4:])
    elif cmd == "search":
        search(sys.argv[2], *([tuple(float(a) for a in sys.argv[3:6])] if len(sys.argv) > 5 else []))
    elif cmd == "tune":
        tune(sys.argv[2], *(int(a) for a in sys.argv[3:4]))
    elif cmd == "screen":
        screen(sys.argv[2], sys.argv[3])
    elif cmd == "cli":
        cli(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit(__doc__)
