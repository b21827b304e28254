#!/usr/bin/python3
"""Starts a speaker_train.py run from the embedding network of a finished
diarization section (`speaker_count.py section MODEL DIR` cuts one out).

    speaker_from_section.py SECTION RUN

Writes RUN/model.pt (the section's int8 weights as training weights, which
compute exactly what the section does), RUN/normaliser.npz and
RUN/config.json, so that `speaker_train.py OUT --init RUN` continues training
the shipped network when its float checkpoints are gone. The network is
written back and compared with the section's bytes before anything is saved.
"""
import json
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402
from from_model import Reader  # noqa: E402
from speaker_export import ORDER, section_bytes  # noqa: E402

IDENTITY = b"mirlow2.0.X"


def read_section(data):
    """(QNet, offset, scale, thresholds, reference) of a diarization section."""
    if not data.startswith(IDENTITY):
        sys.exit("not a diarization section (identity %r)" % data[:len(IDENTITY)])
    r = Reader(data, len(IDENTITY))
    (channels,) = r.ints("<i")
    if channels != 40:
        sys.exit("unexpected normaliser of %d channels" % channels)
    offset, scale = r.array("<i2", channels), r.array("<i2", channels)
    (layers,) = r.ints("<i")
    if not 0 < layers <= 8:
        sys.exit("implausible layer count %d" % layers)
    cells = [None] * (2 * layers)
    for direction in (0, 1):
        for i in range(layers):
            w_in, b_in = r.linear()
            w_rec, b_rec = r.linear()
            cells[2 * i + direction] = (w_in, b_in, w_rec, b_rec)
    w_out, b_out = r.linear()
    window, context = r.ints("<ii")
    thresholds = dict(zip(ORDER, r.ints("<5f")))
    (dim,) = r.ints("<i")
    reference = r.array("<f4", dim)
    model = qnet.QNet(80, cells[0][2].shape[1], layers, w_out.shape[0])
    with torch.no_grad():
        for j, (w_in, b_in, w_rec, b_rec) in enumerate(cells):
            for param, value in ((model.w_in[j], w_in), (model.b_in[j], b_in),
                                 (model.w_rec[j], w_rec), (model.b_rec[j], b_rec)):
                if tuple(param.shape) != value.shape:
                    sys.exit("cell %d: stored shape %s, expected %s" % (j, value.shape, tuple(param.shape)))
                param.copy_(torch.from_numpy(value.astype(np.float32) / qnet.Q7))
        model.w_out.copy_(torch.from_numpy(w_out.astype(np.float32) / qnet.Q7))
        model.b_out.copy_(torch.from_numpy(b_out.astype(np.float32) / qnet.Q7))
    return model, offset.astype(np.int16), scale.astype(np.int16), thresholds, reference, (window, context)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    model, offset, scale, thresholds, reference, (window, context) = read_section(data)
    if section_bytes(model, offset, scale, thresholds, reference, window, context) != data:
        sys.exit("the network read back differs from the section")
    run = sys.argv[2]
    os.makedirs(run, exist_ok=True)
    torch.save(model.state_dict(), os.path.join(run, "model.pt"))
    np.savez(os.path.join(run, "normaliser.npz"), offset=offset, scale=scale)
    with open(os.path.join(run, "config.json"), "w") as f:
        json.dump({"hidden": model.hidden, "dim": model.w_out.shape[0]}, f)
    with open(os.path.join(run, "params.json"), "w") as f:
        json.dump({"thresholds": thresholds, "reference": reference.tolist()}, f)
    print("%d layer(s) of %d units, %d values per block -> %s" % (model.layers, model.hidden,
                                                                   model.w_out.shape[0], run))


if __name__ == "__main__":
    main()
