#!/usr/bin/python3
"""Widens a trained recognition network without changing what it computes.

    training/widen.py IN.pt OUT.pt --hidden H [--scale S] [--seed N]

Every layer direction gets H - h new units (h = the checkpoint's width).
Their incoming weights (input projection, recurrence, biases) start small and
random, so they respond to the input from the first step; every weight that
reads a new unit (recurrence columns, the next layer's input columns, the
output columns) starts at zero, so the widened network gives exactly the old
posteriors. Training then goes on with `train.py --init OUT.pt --hidden H`,
which lets the new units learn from the old network's features instead of
from nothing.
"""
import argparse

import torch


def widen(state, old, new, scale, generator):
    out = {}
    for name, p in state.items():
        if name.startswith(("w_in.", "w_rec.")):
            rows_old, cols = p.shape
            index = int(name.split(".")[1])
            # rows: 3 gates of `old` units each; columns: inputs (features for
            # the first layer's input projection, hidden units otherwise)
            wide_cols = new if (name.startswith("w_rec.") or index >= 2) else cols
            q = torch.zeros(3 * new, wide_cols)
            for g in range(3):
                q[g * new:g * new + old, :cols] = p[g * old:(g + 1) * old, :]
                fresh = (torch.rand(new - old, cols, generator=generator) * 2 - 1) * scale
                q[g * new + old:(g + 1) * new, :cols] = fresh
            out[name] = q
        elif name.startswith(("b_in.", "b_rec.")):
            q = torch.zeros(3 * new)
            for g in range(3):
                q[g * new:g * new + old] = p[g * old:(g + 1) * old]
            if name.startswith("b_rec."):
                q[old:new] = -1.0  # new units' update gates start mostly closed, like a fresh network's
            out[name] = q
        elif name == "w_out":
            q = torch.zeros(p.shape[0], new)
            q[:, :old] = p
            out[name] = q
        else:
            out[name] = p.clone()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--hidden", type=int, required=True)
    ap.add_argument("--scale", type=float, default=0.05, help="range of the new units' incoming weights")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    ck = torch.load(args.input)
    state = ck["model"]
    old = state["w_rec.0"].shape[1]
    if args.hidden <= old:
        raise SystemExit("the network already has %d units per direction" % old)
    g = torch.Generator().manual_seed(args.seed)
    wide = widen(state, old, args.hidden, args.scale, g)
    torch.save({"model": wide, "epoch": ck.get("epoch", 0), "hidden": args.hidden,
                "layers": ck.get("layers", 2)}, args.output)
    print("%s: %d -> %d units per direction" % (args.output, old, args.hidden))


if __name__ == "__main__":
    main()
