#!/usr/bin/python3
"""Starts a training run from the recognition network of a finished model file.

    from_model.py MODEL.quill RUN_DIR

Writes RUN_DIR/init.pt (the network's int8 weights as training weights, which
compute exactly what the model file does) and RUN_DIR/normaliser.npz (the
model's input normaliser, which train.py then keeps), so that

    train.py --out RUN_DIR --init RUN_DIR/init.pt ...

continues training the shipped network when its float checkpoints are gone.
The network is written back and compared with the model file's bytes before
anything is saved.
"""
import argparse
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402
from export import network_record  # noqa: E402

IDENTITY = b"quill3.0.0"


class Reader:
    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            sys.exit("the model file ends inside its recognition network")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def ints(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def array(self, dtype, n):
        return np.frombuffer(self.take(np.dtype(dtype).itemsize * n), dtype=dtype).copy()

    def linear(self):
        inputs, outputs = self.ints("<ii")
        if not (0 < inputs <= 4096 and 0 < outputs <= 12288):
            sys.exit("implausible layer size %d x %d" % (outputs, inputs))
        b = self.array(np.int8, outputs)
        w = self.array(np.int8, outputs * inputs).reshape(outputs, inputs)
        return w, b


def read_network(data):
    """(QNet with the model's weights, offset, scale, end offset of the record)."""
    if not data.startswith(IDENTITY):
        sys.exit("not a model file of this engine (identity %r)" % data[:len(IDENTITY)])
    r = Reader(data, len(IDENTITY))
    _kind, layers = r.ints("<Ii")
    if r.take(1) != b"\x01":
        sys.exit("the recognition network has no input normaliser")
    (channels,) = r.ints("<i")
    if channels != 40 or not 0 < layers <= 8:
        sys.exit("unexpected network: %d layers, %d normaliser channels" % (layers, channels))
    offset, scale = r.array("<i2", channels), r.array("<i2", channels)
    cells = [None] * (2 * layers)
    for direction in (0, 1):
        for i in range(layers):
            w_in, b_in = r.linear()
            w_rec, b_rec = r.linear()
            cells[2 * i + direction] = (w_in, b_in, w_rec, b_rec)
    w_out, b_out = r.linear()
    hidden = cells[0][2].shape[1]
    model = qnet.QNet(80, hidden, layers, w_out.shape[0])
    with torch.no_grad():
        for j, (w_in, b_in, w_rec, b_rec) in enumerate(cells):
            for param, value in ((model.w_in[j], w_in), (model.b_in[j], b_in),
                                 (model.w_rec[j], w_rec), (model.b_rec[j], b_rec)):
                if tuple(param.shape) != value.shape:
                    sys.exit("cell %d: stored shape %s, expected %s" % (j, value.shape, tuple(param.shape)))
                param.copy_(torch.from_numpy(value.astype(np.float32) / qnet.Q7))
        model.w_out.copy_(torch.from_numpy(w_out.astype(np.float32) / qnet.Q7))
        model.b_out.copy_(torch.from_numpy(b_out.astype(np.float32) / qnet.Q7))
    return model, offset.astype(np.int16), scale.astype(np.int16), r.pos


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("run")
    args = ap.parse_args()
    with open(args.model, "rb") as f:
        data = f.read()
    model, offset, scale, end = read_network(data)
    if not data[len(IDENTITY):end].startswith(network_record(model, offset, scale, language=b"")):
        sys.exit("the network read back differs from the model file")
    os.makedirs(args.run, exist_ok=True)
    torch.save({"model": model.state_dict(), "epoch": -1, "hidden": model.hidden, "layers": model.layers},
               os.path.join(args.run, "init.pt"))
    np.savez(os.path.join(args.run, "normaliser.npz"), offset=offset, scale=scale)
    print("%d layers of %d units, %d outputs -> %s" % (model.layers, model.hidden, model.w_out.shape[0],
                                                       args.run))


if __name__ == "__main__":
    main()
