#!/usr/bin/python3
"""A channel-compensating linear transform of the speaker embeddings, folded
into the output layer of a diarization section.

    speaker_transform.py embed SECTION VOICES WORK
        the engine's embeddings of every training voice (VOICES: the folder of
        `speaker_data.py voices`, with voices.bin, voices.json) -> WORK/voices.emb
    speaker_transform.py fit SECTION VOICES WORK OUT.npz [--kind wccn|lda|nap]
            [--keep K] [--shrink S] [--smooth B] [--quiet-class]
        the transform, learned on the speech blocks of the training voices
        (each voice heard clean, through a telephone band, with noise or
        reverberation: a voice's copies are one class)
    speaker_transform.py fold SECTION T.npz OUT [--reference DATA]
            [--thresholds M FR N R REF]
        the section with the transform folded into its output layer (weights
        and bias scaled to fit the int8 grid), the reference centroid the
        transformed one (with DATA, the mean direction of the engine's new
        embeddings of DATA's `tune` non-speech blocks instead), SECTION's
        thresholds or the five given

The embedding is e = v / |v| with v = W h + b the output layer's values. A
linear map T with no offset folds exactly: (T v) / |T v| is computed by the
layer T W, T b, and (T e) / |T e| is the same vector, since a positive scale
of v changes nothing. So a transform learned on the unit embeddings applies
unchanged to the layer; only the int8 rounding of T W and T b differs, and
the output's Q10 range (|v'| stays well inside 32) must still hold.

Kinds:
- wccn: (S_w + shrink * tr(S_w)/D * I)^(-1/2), S_w the within-voice
  covariance of the block embeddings (pooled over the voices, each centred on
  its own mean): directions in which one voice varies most (channel, noise,
  what is said) weigh least;
- lda: the K leading directions of S_w^-1 S_b, each scaled to unit
  within-voice variance (D values per block become K);
- nap: the K leading directions of the channel offsets (each voice's mean
  through one channel less the voice's mean) projected out.
`--quiet-class` adds the quiet blocks as one more class: LDA learnt on
speech alone drops the direction that sets pauses apart, which the
reference cluster needs. `--smooth B` learns from the means of B blocks in a row instead of single
blocks (the clustering compares centroids and neighbourhoods).
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402
from speaker_count import read_embeddings, read_features  # noqa: E402
from speaker_train import quiet_blocks  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "build", "tools")
# The folded layer's largest |v'| (real units) on the training voices stays
# below this, well inside the Q10 output range (sat16: 32).
OUTPUT_LIMIT = 24.0


def embed(section, voices, work):
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "voices.emb")
    subprocess.run([os.path.join(TOOLS, "quill-diarize"), "embed", section, os.path.join(voices, "voices.bin"), out],
                   check=True)
    return out


def unit(x):
    return x / np.maximum(np.linalg.norm(x, axis=-1, keepdims=True), 1e-12)


def voice_blocks(voices, work, smooth=1, step=2, quiet_class=False):
    """(embeddings, voice index, channel index) of the training voices' speech
    blocks (every `step`th, or means of `smooth` blocks in a row); with
    `quiet_class`, every fourth quiet block after them as one more voice (its
    index the number of voices), so that what tells speech from a pause
    stays in the kept directions."""
    with open(os.path.join(voices, "voices.json")) as f:
        recs = json.load(f)
    embs = read_embeddings(os.path.join(work, "voices.emb"))
    feats = read_features(os.path.join(voices, "voices.bin"))
    names = sorted({r["speaker"] for r in recs})
    channels = sorted({r["variant"] for r in recs})
    rows, who, chan, quiet = [], [], [], []
    for r, e, x in zip(recs, embs, feats):
        if x is None or len(e) != len(x):
            continue
        q = quiet_blocks(x)
        quiet.append(e[q][::4])
        if len(x) < 16:
            continue
        e = e[~q]
        if smooth > 1:
            n = len(e) // smooth
            if n == 0:
                continue
            e = unit(e[:n * smooth].reshape(n, smooth, -1).mean(axis=1))
        else:
            e = e[::step]
        rows.append(e)
        who.append(np.full(len(e), names.index(r["speaker"])))
        chan.append(np.full(len(e), channels.index(r["variant"])))
    if quiet_class:
        q = np.concatenate(quiet)
        rows.append(q)
        who.append(np.full(len(q), len(names)))
        chan.append(np.full(len(q), -1))
    return np.concatenate(rows).astype(np.float64), np.concatenate(who), np.concatenate(chan)


def scatter(x, who):
    """Within- and between-voice covariance (the between one weighted by blocks)."""
    d = x.shape[1]
    sw, sb = np.zeros((d, d)), np.zeros((d, d))
    mean = x.mean(axis=0)
    for k in np.unique(who):
        v = x[who == k]
        m = v.mean(axis=0)
        c = v - m
        sw += c.T @ c
        sb += len(v) * np.outer(m - mean, m - mean)
    return sw / len(x), sb / len(x)


def inv_sqrt(s):
    w, v = np.linalg.eigh(s)
    return v @ np.diag(1.0 / np.sqrt(np.maximum(w, 1e-12))) @ v.T


def fit(x, who, chan, kind="wccn", keep=None, shrink=0.0):
    d = x.shape[1]
    sw, sb = scatter(x, who)
    if kind == "wccn":
        return inv_sqrt(sw + shrink * np.trace(sw) / d * np.eye(d))
    if kind == "lda":
        k = keep or d
        white = inv_sqrt(sw + shrink * np.trace(sw) / d * np.eye(d))
        w, v = np.linalg.eigh(white @ sb @ white)
        order = np.argsort(w)[::-1][:k]
        return v[:, order].T @ white
    if kind == "nap":
        offsets = []
        for k in np.unique(who):
            sel = who == k
            m = x[sel].mean(axis=0)
            for c in np.unique(chan[sel]):
                offsets.append(x[sel & (chan == c)].mean(axis=0) - m)
        o = np.array(offsets)
        _u, _s, vt = np.linalg.svd(o, full_matrices=False)
        u = vt[:keep or 1].T
        return np.eye(d) - u @ u.T
    raise ValueError("unknown kind %s" % kind)


def apply(t, embs):
    return [unit(e.astype(np.float64) @ t.T).astype(np.float32) for e in embs]


def fold(section_path, t, out_path, reference=None, thresholds=None):
    """The section with T folded into its output layer: T W and T b scaled so
    that they fit the int8 grid and the outputs stay inside the Q10 range."""
    import torch
    from speaker_export import ORDER, section_bytes
    from speaker_from_section import read_section
    with open(section_path, "rb") as f:
        model, offset, scale, old_thresholds, old_reference, (window, context) = read_section(f.read())
    if thresholds is None:
        thresholds = old_thresholds
    elif not isinstance(thresholds, dict):
        thresholds = dict(zip(ORDER, thresholds))
    w = model.w_out.detach().numpy().astype(np.float64)
    b = model.b_out.detach().numpy().astype(np.float64)
    tw, tb = t @ w, t @ b
    # The inputs of the output layer are sums of two hidden values: |h| <= 2.
    gain = min(qnet.WMAX / np.abs(tw).max(), qnet.WMAX / max(np.abs(tb).max(), 1e-9),
               OUTPUT_LIMIT / (2.0 * np.abs(tw).sum(axis=1) + np.abs(tb)).max())
    new = qnet.QNet(80, model.hidden, model.layers, t.shape[0])
    with torch.no_grad():
        for src, dst in ((model.w_in, new.w_in), (model.b_in, new.b_in), (model.w_rec, new.w_rec),
                         (model.b_rec, new.b_rec)):
            for a, c in zip(src, dst):
                c.copy_(a)
        new.w_out.copy_(torch.from_numpy(np.round(gain * tw * qnet.Q7) / qnet.Q7).float())
        new.b_out.copy_(torch.from_numpy(np.round(gain * tb * qnet.Q7) / qnet.Q7).float())
    if reference is None:
        reference = unit(t @ old_reference.astype(np.float64))
    blob = section_bytes(new, offset, scale, thresholds, np.asarray(reference, dtype=np.float32), window, context)
    # What the file holds must read back as the same network.
    again = read_section(blob)
    if section_bytes(*again[:5], *again[5]) != blob:
        sys.exit("the folded section does not read back as written")
    with open(out_path, "wb") as f:
        f.write(blob)
    return gain, blob


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd", choices=("embed", "fit", "fold"))
    ap.add_argument("args", nargs="+")
    ap.add_argument("--kind", default="wccn")
    ap.add_argument("--keep", type=int)
    ap.add_argument("--shrink", type=float, default=0.0)
    ap.add_argument("--smooth", type=int, default=1)
    ap.add_argument("--quiet-class", action="store_true",
                    help="the quiet blocks as one more class (lda: the pause direction stays)")
    ap.add_argument("--reference")
    ap.add_argument("--thresholds", type=float, nargs=5)
    a = ap.parse_args()
    if a.cmd == "embed":
        embed(*a.args[:3])
    elif a.cmd == "fit":
        section, voices, work, out = a.args[:4]
        if not os.path.exists(os.path.join(work, "voices.emb")):
            embed(section, voices, work)
        x, who, chan = voice_blocks(voices, work, a.smooth, quiet_class=a.quiet_class)
        t = fit(x, who, chan, a.kind, a.keep, a.shrink)
        np.savez(out, t=t, kind=a.kind, keep=a.keep or 0, shrink=a.shrink, smooth=a.smooth)
        print("%s transform %dx%d from %d blocks of %d voices -> %s" % (a.kind, *t.shape, len(x),
                                                                        len(np.unique(who)), out))
    else:
        section, tpath, out = a.args[:3]
        t = np.load(tpath)["t"]
        reference = None
        if a.reference:
            reference = reference_from_data(section, t, a.reference)
        gain, _ = fold(section, t, out, reference, a.thresholds)
        print("folded (gain %.4f) -> %s" % (gain, out))


def reference_from_data(section, t, data):
    """The transformed section's reference: the mean direction of its new
    embeddings of DATA's `tune` non-speech blocks (the engine's, after folding)."""
    import tempfile
    from speaker_count import load, reference_of
    with tempfile.TemporaryDirectory() as tmp:
        sec, emb = os.path.join(tmp, "section"), os.path.join(tmp, "count.emb")
        fold(section, t, sec)
        subprocess.run([os.path.join(TOOLS, "quill-diarize"), "embed", sec, os.path.join(data, "count.bin"), emb],
                       check=True, capture_output=True)
        metas, embs, _sp, _f = load(data, "tune", emb)
        return reference_of(metas, embs)


if __name__ == "__main__":
    main()
