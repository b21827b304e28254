#!/usr/bin/python3
"""Tunes the clustering thresholds and measures diarization on the
multi-speaker recordings of speaker_data.py.

    speaker_eval.py tune RUN DATA         random search of the five thresholds on
                                          the `tune` recordings (embeddings from
                                          the trained network, clustering by the
                                          engine's own code through quill-diarize)
                                          -> RUN/params.json
    speaker_eval.py screen RUN DATA       a short `tune` of every snapshot of a run;
                                          the best one -> RUN/best
    speaker_eval.py measure SECTION DATA  the engine end to end (quill-diarize
                                          label) on the `eval` recordings
    speaker_eval.py wordtune QUILL MODEL DATA OUT [TRIALS]
                                          random search of the five thresholds of
                                          MODEL's diarization section for the share
                                          of words with the right speaker on the
                                          `tune` recordings (the engine's own
                                          embeddings and word times) -> OUT, a copy
                                          of MODEL with the best thresholds

Diarization error rate: (missed + false alarm + confusion) / reference speech,
scored per 32 ms block, with no scoring within 0.25 s of a reference boundary,
after the best one-to-one mapping of clusters to speakers. Cluster 0 (the
non-speech reference cluster) counts as no speaker.
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np
from scipy.optimize import linear_sum_assignment

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train import read_features  # noqa: E402
from speaker_data import read_labels, tag_word, truth  # noqa: E402

COLLAR = 8  # blocks: 0.256 s
# Weight of the mean speaker-count error beside the DER in the tuning objective.
COUNT_WEIGHT = float(os.environ.get("QUILL_COUNT_WEIGHT", "0.2"))
# QUILL_TUNE_SPEECH=1 scores only the reference speech (missed speech and
# confusion, no false alarm): closer to what word tags see.
SPEECH_ONLY = os.environ.get("QUILL_TUNE_SPEECH") == "1"
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "tools")
TOOL = os.path.join(TOOLS, "quill-diarize")
MODEL_TOOL = os.path.join(TOOLS, "quill-model")


def score(labels, ref):
    """(errors, scored reference speech, speakers found)."""
    if not isinstance(ref, tuple):
        ref = prepare(ref)
    R, keep = ref
    labels = np.asarray(labels)[keep]
    nr = R.sum(axis=1)
    clusters = np.unique(labels[labels > 0])
    right = np.zeros(len(labels), dtype=np.int64)
    if len(clusters):
        onehot = (labels[:, None] == clusters[None, :]).astype(np.int64)
        rows, cols = linear_sum_assignment(-(onehot.T @ R))
        spk_of = np.full(len(clusters), -1)
        spk_of[rows] = cols
        idx = np.searchsorted(clusters, labels)
        hyp = labels > 0
        mapped = spk_of[np.where(hyp, idx, 0)]
        ok = hyp & (mapped >= 0)
        right[ok] = R[np.nonzero(ok)[0], mapped[ok]]
    nh = (labels > 0).astype(np.int64)
    if SPEECH_ONLY:
        errors = int((nr - right).sum())
    else:
        errors = int((np.maximum(nr, nh) - right).sum())
    return errors, int(nr.sum()), len(clusters)


def prepare(ref):
    """Reference sets -> (blocks x speakers 0/1 matrix of the scored blocks, scored-block mask)."""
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
    return R[keep], keep


def write_embeddings(path, embs):
    with open(path, "wb") as f:
        for e in embs:
            f.write(np.array([len(e), e.shape[1]], dtype=np.int32).tobytes())
            f.write(e.astype(np.float32).tobytes())


def load_mix(data, group):
    with open(os.path.join(data, "mix.json")) as f:
        meta = json.load(f)
    feats = read_features(os.path.join(data, "mix.bin"))
    pairs = [(m, x) for m, x in zip(meta, feats) if m["group"] == group]
    return [m for m, _ in pairs], [x for _, x in pairs]


def summarise(metas, results):
    """Figures per number of speakers: DER, share with the right count, mean count found."""
    lines = []
    for n in (2, 3, 4, None):
        sel = [r for m, r in zip(metas, results) if n is None or m["speakers"] == n]
        sm = [m for m in metas if n is None or m["speakers"] == n]
        err = sum(r[0] for r in sel)
        tot = sum(r[1] for r in sel)
        right = sum(1 for m, r in zip(sm, sel) if r[2] == m["speakers"])
        found = np.mean([r[2] for r in sel])
        lines.append("%s speakers: DER %.1f%%  right count %d/%d  mean found %.2f" % (
            n if n else "all", 100.0 * err / max(tot, 1), right, len(sel), found))
    return lines


def write_features(path, feats):
    """Recordings' features in the form quill-diarize reads."""
    with open(path, "wb") as f:
        for x in feats:
            f.write(np.array([len(x)], dtype=np.int32).tobytes() + x.astype(np.int16).tobytes())


def cluster_sets(sets, tmp, sec_path, emb_path):
    """The engine's clustering of every recording once per threshold set:
    labels of set i, recording j at [i * recordings + j]."""
    thr_path, out_path = os.path.join(tmp, "thr"), os.path.join(tmp, "labels")
    with open(thr_path, "w") as f:
        for s in sets:
            f.write(" ".join("%.4f" % v for v in s) + "\n")
    subprocess.run([TOOL, "cluster", sec_path, emb_path, thr_path, out_path], check=True)
    return read_labels(out_path)


def run_sets(sets, metas, feats, tmp, sec_path, emb_path):
    """Clusters the embeddings once per threshold set: (objective, set, results, DER, count error)."""
    labels = cluster_sets(sets, tmp, sec_path, emb_path)
    refs = [prepare(truth(m, len(x))) for m, x in zip(metas, feats)]
    out = []
    for i, s in enumerate(sets):
        res = [score(labels[i * len(metas) + j], refs[j]) for j in range(len(metas))]
        der = sum(r[0] for r in res) / max(1, sum(r[1] for r in res))
        count_err = float(np.mean([abs(r[2] - m["speakers"]) for r, m in zip(res, metas)]))
        out.append((der + COUNT_WEIGHT * count_err, s, res, der, count_err))
    return out


def tune(run, data, trials=400, mix=None):
    import torch
    torch.set_num_threads(1)
    import speaker_export as ex
    model, offset, scale = ex.load(run)
    metas, feats = mix if mix else load_mix(data, "tune")
    embs = ex.embed(model, offset, scale, feats)
    # Non-speech of the recordings joins that of real utterances for the reference.
    extra = []
    for m, x, e in zip(metas, feats, embs):
        ref = truth(m, len(x))
        extra.append(e[[t for t in range(len(x)) if not ref[t]]])
    reference = ex.reference_from(model, offset, scale, extra)
    rng = random.Random(3)
    sets = [[0.25, 0.35, 0.3, 0.35, 0.1]]
    for _ in range(trials):
        ns = rng.uniform(0.1, 0.6)
        sets.append([rng.uniform(0.05, 0.5), rng.uniform(0.1, 0.8), ns, rng.uniform(0.1, 0.8),
                     rng.uniform(0.0, 0.35)])
    with tempfile.TemporaryDirectory() as tmp:
        emb_path, sec_path = os.path.join(tmp, "emb"), os.path.join(tmp, "sec")
        write_embeddings(emb_path, embs)
        with open(sec_path, "wb") as f:
            f.write(ex.section_bytes(model, offset, scale, ex.DEFAULT_THRESHOLDS, reference))
        scored = run_sets(sets, metas, feats, tmp, sec_path, emb_path)
        # Then a closer look around the best few.
        scored.sort(key=lambda r: r[0])
        local = []
        for _, base, *_rest in scored[:5]:
            for _ in range(trials // 10):
                local.append([min(0.95, max(0.0, v + rng.gauss(0.0, 0.03))) for v in base])
        scored += run_sets(local, metas, feats, tmp, sec_path, emb_path)
    best = min(scored, key=lambda r: r[0])
    _, s, res, der, count_err = best
    params = {"thresholds": dict(zip(ex.ORDER, s)), "reference": reference.tolist(),
              "tune_der": der, "tune_count_error": count_err}
    with open(os.path.join(run, "params.json"), "w") as f:
        json.dump(params, f, indent=1)
    print("best thresholds", params["thresholds"])
    print("\n".join(summarise(metas, res)))
    return best[0], der, count_err


def screen(run, data, trials=150):
    """Tunes every snapshot of a run (model-stepN.pt) briefly on the `tune`
    recordings and copies the best one, by the tuning objective, to RUN/best
    (as model.pt, with the run's normaliser and configuration) for a full
    `tune` and export."""
    import glob
    import shutil
    snapshots = sorted(glob.glob(os.path.join(run, "model-step*.pt")),
                       key=lambda p: int(os.path.basename(p)[10:-3]))
    if not snapshots:
        sys.exit("no snapshots (model-stepN.pt) in %s: train with --snapshots N" % run)

    def stage(snapshot, folder):
        shutil.copy(snapshot, os.path.join(folder, "model.pt"))
        for name in ("normaliser.npz", "config.json"):
            shutil.copy(os.path.join(run, name), folder)

    mix = load_mix(data, "tune")
    results = []
    for path in snapshots:
        with tempfile.TemporaryDirectory() as tmp:
            stage(path, tmp)
            objective, der, count_err = tune(tmp, data, trials, mix)
        results.append((objective, path))
        print("%s: objective %.4f, DER %.1f%%, mean count error %.2f" % (
            os.path.basename(path), objective, 100.0 * der, count_err), flush=True)
    best = min(results)[1]
    out = os.path.join(run, "best")
    os.makedirs(out, exist_ok=True)
    stage(best, out)
    print("best:", os.path.basename(best), "->", out)


def measure(section, data, group="eval"):
    metas, feats = load_mix(data, group)
    with tempfile.TemporaryDirectory() as tmp:
        feat_path, out_path = os.path.join(tmp, "feats"), os.path.join(tmp, "labels")
        write_features(feat_path, feats)
        subprocess.run([TOOL, "label", section, feat_path, out_path], check=True)
        labels = read_labels(out_path)
    res = [score(lab, truth(m, len(x))) for lab, m, x in zip(labels, metas, feats)]
    for mode in ("join", "pause", "overlap"):
        sel = [(m, r) for m, r in zip(metas, res) if m["mode"] == mode]
        print("%-8s DER %.1f%%" % (mode, 100.0 * sum(r[0] for _, r in sel) / max(1, sum(r[1] for _, r in sel))))
    print("\n".join(summarise(metas, res)))
    return metas, labels


def speakers_at_middle(word, meta):
    """The true speakers at the middle of a recognised word (none in a pause)."""
    mid = 0.5 * (word["start"] + word["end"]) * 16000
    return [t[2] for t in meta["turns"] if t[0] <= mid < t[1]]


def right_words(tags, truths, meta):
    """(words with the right speaker, scored words) after mapping tags one to
    one onto speakers by word counts; tag 0 (the non-speech cluster) is never
    right, words with no true speaker are not scored."""
    speakers = sorted(set(t[2] for t in meta["turns"]))
    found = sorted(set(tags) - {0, -1})
    count = np.zeros((len(found), len(speakers)))
    for tag, who in zip(tags, truths):
        if tag in found:
            for s in who:
                count[found.index(tag), speakers.index(s)] += 1
    rows, cols = linear_sum_assignment(-count) if found else ([], [])
    mapping = {found[r]: speakers[c] for r, c in zip(rows, cols)}
    right = sum(1 for tag, who in zip(tags, truths) if who and mapping.get(tag) in who)
    return right, sum(1 for who in truths if who)


def words(quill, model, data, group="eval", limit=0):
    """Share of words tagged with the right speaker (clusters mapped one to one
    onto speakers per recording by word counts), and the time --diarize adds."""
    with open(os.path.join(data, "mix.json")) as f:
        metas = [m for m in json.load(f) if m["group"] == group]
    if limit:  # the first `limit` recordings of every speaker count and kind
        metas = [m for m in metas if int(m["name"].rsplit("-", 1)[1]) < limit]
    stats = {}
    for m in metas:
        base = [quill, "transcribe", "--model", model, "--device", "cpu:1", "--quiet", "--format", "json", m["wav"]]
        r1 = subprocess.run(base[:2] + ["--diarize"] + base[2:], capture_output=True, check=True)
        out = json.loads(r1.stdout)
        ws = out["words"]
        right, scored = right_words([w["speaker"] for w in ws], [speakers_at_middle(w, m) for w in ws], m)
        st = stats.setdefault(m["speakers"], [0, 0])
        st[0] += right
        st[1] += scored
    for n in sorted(stats):
        print("%d speakers: %d/%d words with the right speaker (%.1f%%)" % (
            n, stats[n][0], stats[n][1], 100.0 * stats[n][0] / max(1, stats[n][1])))


def word_spans(quill, model, metas):
    """Per recording: (first block, last block, true speakers) of every word the
    engine recognises, the truth taken at the word's middle as in `words`."""
    args = [quill, "transcribe", "--model", model, "--device", "cpu:2", "--quiet", "--format", "json"]
    out = json.loads(subprocess.run(args + [m["wav"] for m in metas], capture_output=True, check=True).stdout)
    if isinstance(out, dict):
        out = [out]
    spans = []
    for m, r in zip(metas, out):
        rec = []
        for w in r["words"]:
            first = int(round(w["start"] / 0.032)) - 1
            last = int(round(w["end"] / 0.032)) - 1
            rec.append((max(first, 0), max(last, 0), speakers_at_middle(w, m)))
        spans.append(rec)
    return spans


def word_score(labels, spans, meta):
    """right_words for the engine's tags of the words in `spans` under `labels`."""
    tags = [tag_word(labels, f, min(l, len(labels) - 1)) for f, l, _ in spans]
    return right_words(tags, [who for _, _, who in spans], meta)


def wordtune(quill, model, data, out, trials=400):
    from model_label import without_label
    blob = without_label(open(model, "rb").read())
    at = blob.rfind(b"mirlow2.0.X")  # the diarization section ends the file
    if at < 0:
        sys.exit("%s has no diarization section" % model)
    section = blob[at:]
    metas, feats = load_mix(data, "tune")
    spans = word_spans(quill, model, metas)
    with tempfile.TemporaryDirectory() as tmp:
        sec_path, feat_path, emb_path = (os.path.join(tmp, k) for k in ("sec", "feats", "emb"))
        with open(sec_path, "wb") as f:
            f.write(section)
        write_features(feat_path, feats)
        subprocess.run([TOOL, "embed", sec_path, feat_path, emb_path], check=True)
        # The section ends with the thresholds, int32 n and the n floats of the
        # reference, n being the embedding dimension.
        dim = int(np.fromfile(emb_path, dtype=np.int32, count=2)[1])
        at_thr = len(section) - 4 - 4 * dim - 20
        current = list(struct.unpack("<5f", section[at_thr:at_thr + 20]))

        def run(sets):
            labels = cluster_sets(sets, tmp, sec_path, emb_path)
            scored = []
            for i, st in enumerate(sets):
                right = total = 0
                counts = []
                for j, m in enumerate(metas):
                    lab = labels[i * len(metas) + j]
                    r, t = word_score(lab, spans[j], m)
                    right, total = right + r, total + t
                    counts.append(abs(len(np.unique(lab[lab > 0])) - m["speakers"]))
                word_err = 1.0 - right / max(total, 1)
                scored.append((word_err + COUNT_WEIGHT * float(np.mean(counts)), st, word_err, float(np.mean(counts))))
            return scored

        rng = random.Random(5)
        sets = [current]
        for _ in range(trials):
            sets.append([rng.uniform(0.05, 0.5), rng.uniform(0.1, 0.8), rng.uniform(0.05, 0.6),
                         rng.uniform(0.1, 0.8), rng.uniform(0.0, 0.35)])
        scored = run(sets)
        scored.sort(key=lambda r: r[0])
        local = []
        for _, base, *_rest in scored[:5]:
            for _ in range(trials // 10):
                local.append([min(0.95, max(0.0, v + rng.gauss(0.0, 0.03))) for v in base])
        scored += run(local)
        base = [r for r in scored if r[1] is current][0]
        best = min(scored, key=lambda r: r[0])
    print("current %s: words wrong %.1f%%, mean count error %.2f" % (
        " ".join("%.3f" % v for v in current), 100 * base[2], base[3]))
    print("best    %s: words wrong %.1f%%, mean count error %.2f" % (
        " ".join("%.3f" % v for v in best[1]), 100 * best[2], best[3]))
    with tempfile.NamedTemporaryFile(suffix=".section") as f:
        f.write(section[:at_thr] + struct.pack("<5f", *best[1]) + section[at_thr + 20:])
        f.flush()
        subprocess.run([MODEL_TOOL, "diarization", model, f.name, "-o", out], check=True, stdout=subprocess.DEVNULL)


def timing(quill, model, wav, repeats=3):
    """User+system CPU time of transcribing one file with and without --diarize."""
    def cpu(args):
        best = None
        for _ in range(repeats):
            before = os.times()
            subprocess.run(args, capture_output=True, check=True)
            after = os.times()
            t = (after.children_user - before.children_user) + (after.children_system - before.children_system)
            best = t if best is None else min(best, t)
        return best
    base = [quill, "transcribe", "--model", model, "--device", "cpu:1", "--quiet", "--format", "json", wav]
    plain = cpu(base)
    diar = cpu(base[:2] + ["--diarize"] + base[2:])
    print("CPU time without --diarize %.2f s, with %.2f s: +%.1f%%" % (plain, diar, 100.0 * (diar - plain) / plain))


def approx_rsqrt(s):
    s = np.float32(s)
    y = np.array([0x5F1FFFF9 - (int(np.array([s]).view(np.uint32)[0]) >> 1)], dtype=np.uint32).view(np.float32)[0]
    return np.float32(np.float32(np.float32(2.38924456) - (s * y) * y) * np.float32(0.703952253)) * y


def int_embed(model, offset, scale, x, ex):
    """The engine's embeddings of one recording from the integer arithmetic of qnet."""
    import qnet
    layers, output = model.int_params()
    xn = qnet.normalise(x, offset, scale)
    out = np.zeros((len(x), model.w_out.shape[0]), dtype=np.float32)
    for start, end, keep in ex.windows(len(x)):
        v = qnet.int_network(xn[start:end], layers, output)
        for t in range(keep, end - start):
            r = approx_rsqrt(np.float32(int((v[t] * v[t]).sum())) * np.float32(1.0 / 1048576.0))
            out[start + t] = (v[t].astype(np.float32) * np.float32(1.0 / 1024.0)) * r
    return out


def check(run, section, data, count=3):
    """Do the integer simulation's embeddings give the engine's labels exactly?"""
    import speaker_export as ex
    model, offset, scale = ex.load(run)
    metas, feats = load_mix(data, "eval")
    feats = feats[:count]
    params = open(section, "rb").read()
    import struct
    n = struct.unpack("<i", params[-4 - 4 * model.w_out.shape[0]:-4 * model.w_out.shape[0]])[0]
    thresholds = struct.unpack("<5f", params[-4 - 4 * n - 20:-4 - 4 * n])
    with tempfile.TemporaryDirectory() as tmp:
        emb_path, thr_path, feat_path = (os.path.join(tmp, k) for k in ("emb", "thr", "feats"))
        write_embeddings(emb_path, [int_embed(model, offset, scale, x, ex) for x in feats])
        with open(thr_path, "w") as f:
            f.write(" ".join(repr(float(v)) for v in thresholds) + "\n")
        write_features(feat_path, feats)
        subprocess.run([TOOL, "cluster", section, emb_path, thr_path, os.path.join(tmp, "a")], check=True)
        subprocess.run([TOOL, "label", section, feat_path, os.path.join(tmp, "b")], check=True)
        a, b = read_labels(os.path.join(tmp, "a")), read_labels(os.path.join(tmp, "b"))
    for x, y in zip(a, b):
        print("blocks %d: labels %s" % (len(x), "identical" if np.array_equal(x, y) else
                                         "differ in %d blocks" % int((x != y).sum())))


if __name__ == "__main__":
    if sys.argv[1] == "tune":
        tune(sys.argv[2], sys.argv[3], *(int(a) for a in sys.argv[4:5]))
    elif sys.argv[1] == "screen":
        screen(sys.argv[2], sys.argv[3], *(int(a) for a in sys.argv[4:5]))
    elif sys.argv[1] == "words":
        words(sys.argv[2], sys.argv[3], sys.argv[4], "eval", *(int(a) for a in sys.argv[5:6]))
    elif sys.argv[1] == "wordtune":
        wordtune(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], *(int(a) for a in sys.argv[6:7]))
    elif sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "timing":
        timing(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        measure(sys.argv[2], sys.argv[3], *(sys.argv[4:5]))
