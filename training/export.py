#!/usr/bin/python3
"""Exports a trained recognition network as the record `quill-model build --network` takes,
and checks it against the engine.

    export.py CKPT_DIR/epochNN.pt OUT.net
    export.py --check MODEL.quill CKPT AUDIO...   the engine's posteriors (quill-features)
                                                  against the integer simulation, value by value
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402
from train import read_features  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def load(ckpt):
    state = torch.load(ckpt)
    hidden, layers = state["hidden"], state["layers"]
    outputs = state["model"]["w_out"].shape[0]
    model = qnet.QNet(80, hidden, layers, outputs)
    model.load_state_dict(state["model"])
    nz = np.load(os.path.join(os.path.dirname(ckpt), "normaliser.npz"))
    return model, nz["offset"].astype(np.int16), nz["scale"].astype(np.int16)


def linear_record(w, b):
    out, inp = w.shape
    return struct.pack("<ii", inp, out) + b.astype(np.int8).tobytes() + w.astype(np.int8).tobytes()


def network_record(model, offset, scale, language=b"en\0"):
    layers, (w_out, b_out) = model.int_params()
    blob = struct.pack("<Ii", 0, model.layers) + b"\x01"
    blob += struct.pack("<i", len(offset)) + offset.astype("<i2").tobytes() + scale.astype("<i2").tobytes()
    for direction in (0, 1):
        for i in range(model.layers):
            w_in, b_in, w_rec, b_rec = layers[2 * i + direction]
            blob += linear_record(w_in, b_in) + linear_record(w_rec, b_rec)
    blob += linear_record(w_out, b_out) + language
    return blob


def check(model_file, ckpt, audio, features_tool):
    model, offset, scale = load(ckpt)
    layers, output = model.int_params()
    worst = 0
    for path in audio:
        with tempfile.TemporaryDirectory() as tmp:
            lst = os.path.join(tmp, "list")
            with open(lst, "w") as f:
                f.write(path + "\n")
            subprocess.run([features_tool, "features", lst, os.path.join(tmp, "f.bin")], check=True)
            feats = read_features(os.path.join(tmp, "f.bin"))[0]
            subprocess.run([features_tool, "posteriors", model_file, path, os.path.join(tmp, "p.bin")],
                           check=True, stderr=subprocess.DEVNULL)
            raw = np.fromfile(os.path.join(tmp, "p.bin"), dtype=np.int32)
        T, C = raw[0], raw[1]
        engine = raw[2:].reshape(T, C).astype(np.int64)
        logits = qnet.int_network(qnet.normalise(feats, offset, scale), layers, output)
        sim = qnet.softmax_q31(logits)
        diff = int(np.abs(sim - engine).max())
        worst = max(worst, diff)
        print("%s: %d frames x %d outputs, largest difference %d" % (os.path.basename(path), T, C, diff))
    return worst


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", metavar="MODEL")
    ap.add_argument("--features", default=os.path.join(HERE, "..", "build", "tools", "quill-features"))
    ap.add_argument("ckpt")
    ap.add_argument("rest", nargs="+")
    args = ap.parse_args()
    if args.check:
        worst = check(args.check, args.ckpt, args.rest, args.features)
        print("identical" if worst == 0 else "DIFFERENT (largest difference %d)" % worst)
        sys.exit(0 if worst == 0 else 1)
    model, offset, scale = load(args.ckpt)
    with open(args.rest[0], "wb") as f:
        f.write(network_record(model, offset, scale))


if __name__ == "__main__":
    main()
