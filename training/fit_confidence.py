#!/usr/bin/python3
"""Fits the four word-confidence coefficients of a model.

Input: the TSV that `tools/quill-eval MANIFEST --confidences FILE
--confidence-features` writes (one row per hypothesis word: correct 0/1,
token_count, acoustic_per_token, graph). The engine's confidence is
sigmoid(c0 * token_count + c1 * acoustic_per_token + c2 * graph + c3); this
fits c0..c3 by L2-regularised logistic regression (Newton steps) and prints
them in the order `quill-model build --confidence` takes, with the expected
calibration error before and after (10 equal-width bins).
"""
import argparse
import csv

import numpy as np


def ece(p, y, bins=10):
    edges = np.minimum((p * bins).astype(int), bins - 1)
    total = 0.0
    for b in range(bins):
        m = edges == b
        if m.any():
            total += m.sum() * abs(p[m].mean() - y[m].mean())
    return total / len(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tsv")
    ap.add_argument("--l2", type=float, default=1e-2)
    args = ap.parse_args()
    with open(args.tsv, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    X = np.array([[float(r["token_count"]), float(r["acoustic_per_token"]), float(r["graph"]), 1.0] for r in rows])
    y = np.array([float(r["correct"]) for r in rows])
    w = np.zeros(4)
    for _ in range(50):
        p = 1 / (1 + np.exp(-X @ w))
        grad = X.T @ (p - y) + args.l2 * np.r_[w[:3], 0]
        hess = (X * (p * (1 - p))[:, None]).T @ X + args.l2 * np.diag([1, 1, 1, 0])
        step = np.linalg.solve(hess, grad)
        w -= step
        if np.abs(step).max() < 1e-8:
            break
    w = np.clip(w, -31.9, 31.9)
    p = 1 / (1 + np.exp(-X @ w))
    before = np.array([float(r["confidence"]) for r in rows])
    print("words %d, accuracy %.3f; ECE before %.3f, after %.3f" % (len(y), y.mean(), ece(before, y), ece(p, y)))
    print(" ".join("%.4f" % v for v in w))


if __name__ == "__main__":
    main()
