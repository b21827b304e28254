#!/usr/bin/python3
"""Writes the diarization section of a model from a speaker_train.py run.

    speaker_export.py RUN OUT [--params PARAMS.json]

The section is what `quill-model build --diarization OUT` takes: "mirlow",
"2.0.X", the embedding network record (normaliser, forward layers, backward
layers, output layer, window W, context C), the five thresholds (merge, final
reassign, new speaker, reassign, reference), then the reference centroid: the
mean direction of the embeddings of non-speech blocks, since the clustering
puts every block near it into the non-speech cluster 0.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402
from train import read_features  # noqa: E402
from speaker_train import quiet_blocks  # noqa: E402

WINDOW = 128   # 4.1 s of blocks per window
CONTEXT = 16   # 0.5 s of context kept on each side of a window's seam
DEFAULT_THRESHOLDS = {"merge": 0.25, "final_reassign": 0.35, "new_speaker": 0.3, "reassign": 0.35,
                      "reference": 0.1}
ORDER = ("merge", "final_reassign", "new_speaker", "reassign", "reference")


def load(run):
    with open(os.path.join(run, "config.json")) as f:
        config = json.load(f)
    model = qnet.QNet(80, config["hidden"], 1, config["dim"])
    model.load_state_dict(torch.load(os.path.join(run, "model.pt")))
    model.fake_quant = True
    model.eval()
    nz = np.load(os.path.join(run, "normaliser.npz"))
    return model, nz["offset"].astype(np.int16), nz["scale"].astype(np.int16)


def windows(blocks, window=WINDOW, context=CONTEXT):
    """The engine's windows: (start, end, first row kept) with rows kept up to end."""
    end = min(blocks, window)
    out = [(0, end, 0)]
    while end < blocks:
        start = end - 2 * context
        new_end = min(blocks, start + window)
        out.append((start, new_end, context))
        end = new_end
    return out


def embed(model, offset, scale, feats, window=WINDOW, context=CONTEXT, chunk=96):
    """Unit embeddings per block of every recording, window by window as the engine computes them."""
    jobs = []
    for r, x in enumerate(feats):
        for start, end, keep in windows(len(x), window, context):
            jobs.append((r, start, end, keep))
    out = [np.zeros((len(x), model.w_out.shape[0]), dtype=np.float32) for x in feats]
    with torch.no_grad():
        for i in range(0, len(jobs), chunk):
            part = jobs[i:i + chunk]
            T = max(e - s for _, s, e, _ in part)
            x = np.zeros((T, len(part), 80), dtype=np.float32)
            for b, (r, s, e, _) in enumerate(part):
                x[:e - s, b] = qnet.normalise(feats[r][s:e], offset, scale) / 1024.0
            lengths = torch.tensor([e - s for _, s, e, _ in part])
            v = model(torch.tensor(x), lengths).numpy()
            v = v / np.sqrt((v * v).sum(axis=2, keepdims=True) + 1e-12)
            for b, (r, s, e, keep) in enumerate(part):
                out[r][s + keep:e] = v[keep:e - s, b]
    return out


def reference_from(model, offset, scale, extra=()):
    """Mean direction of the non-speech blocks of held-out real utterances (and of `extra` blocks)."""
    feats = [x for x in read_features("/work/data/feats/dev.bin") if x is not None and len(x) >= 8][:80]
    emb = embed(model, offset, scale, feats)
    quiet = np.concatenate([e[quiet_blocks(x)] for e, x in zip(emb, feats)] + list(extra))
    m = quiet.mean(axis=0)
    return (m / np.linalg.norm(m)).astype(np.float32)


def linear_bytes(w, b):
    out, inp = w.shape
    return struct.pack("<ii", inp, out) + b.astype(np.int8).tobytes() + w.astype(np.int8).tobytes()


def section_bytes(model, offset, scale, thresholds, reference, window=WINDOW, context=CONTEXT):
    layers, (w_out, b_out) = model.int_params()
    blob = b"mirlow" + b"2.0.X"
    blob += struct.pack("<i", len(offset)) + offset.astype("<i2").tobytes() + scale.astype("<i2").tobytes()
    blob += struct.pack("<i", model.layers)
    for direction in (0, 1):
        for i in range(model.layers):
            w_in, b_in, w_rec, b_rec = layers[2 * i + direction]
            blob += linear_bytes(w_in, b_in) + linear_bytes(w_rec, b_rec)
    blob += linear_bytes(w_out, b_out) + struct.pack("<ii", window, context)
    blob += struct.pack("<5f", *[thresholds[k] for k in ORDER])
    blob += struct.pack("<i", len(reference)) + reference.astype("<f4").tobytes()
    return blob


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run")
    ap.add_argument("out")
    ap.add_argument("--params", help="JSON with the thresholds (and the reference) from speaker_eval.py tune")
    args = ap.parse_args()
    torch.set_num_threads(1)
    model, offset, scale = load(args.run)
    thresholds, reference = dict(DEFAULT_THRESHOLDS), None
    if args.params:
        with open(args.params) as f:
            p = json.load(f)
        thresholds.update(p["thresholds"])
        reference = np.array(p["reference"], dtype=np.float32) if "reference" in p else None
    if reference is None:
        reference = reference_from(model, offset, scale)
    with open(args.out, "wb") as f:
        f.write(section_bytes(model, offset, scale, thresholds, reference))
    print("wrote", args.out, thresholds)


if __name__ == "__main__":
    main()
