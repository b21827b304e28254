#!/usr/bin/python3
"""Trains the recognition network (CTC over the tokens of tokens.txt).

Input: feature sets made by prepare.py (NAME.bin + NAME.json). Each epoch
takes every training utterance once, in one of its prepared variants (clean
or augmented, drawn at random), plus every synthetic utterance. The last
epochs run with fake quantisation so that the exported int8 network behaves
as trained. Checkpoints after every epoch; a rerun resumes from the last one.

Run with Debian's python3 and one BLAS thread:
    OPENBLAS_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 training/train.py ...
"""
import argparse
import json
import math
import os
import random
import shutil
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402


def read_features(path):
    """quill-features output -> list of (blocks, 80) int16 arrays (None when unreadable)."""
    data = np.fromfile(path, dtype=np.uint8)
    out, pos = [], 0
    while pos < len(data):
        n = int(np.frombuffer(data[pos:pos + 4].tobytes(), dtype=np.int32)[0])
        pos += 4
        if n < 0:
            out.append(None)
            continue
        out.append(np.frombuffer(data[pos:pos + n * 160].tobytes(), dtype=np.int16).reshape(n, 80))
        pos += n * 160
    return out


def load_set(folder, name):
    feats = read_features(os.path.join(folder, name + ".bin"))
    with open(os.path.join(folder, name + ".json")) as f:
        recs = json.load(f)
    assert len(feats) == len(recs), (name, len(feats), len(recs))
    items = []
    for x, r in zip(feats, recs):
        # CTC needs a frame per target plus one between repeats.
        need = len(r["targets"]) + sum(a == b for a, b in zip(r["targets"], r["targets"][1:]))
        if x is None or len(x) < need or len(x) < 2:
            continue
        r["x"] = x
        r["set_name"] = name
        items.append(r)
    return items


def normaliser_from(items):
    x = np.concatenate([r["x"].reshape(-1, 40) for r in items]).astype(np.float64)
    mean, std = x.mean(axis=0), x.std(axis=0)
    offset = np.clip(np.round(mean), -32768, 32767).astype(np.int16)
    scale = np.clip(np.round(1048576.0 / np.maximum(std, 32.0)), 1, 32767).astype(np.int16)
    return offset, scale


def batches(items, max_frames, rng):
    """Length-sorted batches of at most max_frames padded frames, in random order."""
    order = sorted(items, key=lambda r: len(r["x"]))
    out, cur = [], []
    for r in order:
        if cur and len(r["x"]) * (len(cur) + 1) > max_frames:
            out.append(cur)
            cur = []
        cur.append(r)
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def mask(x, rng):
    """Masks two band ranges (the same bands in both hops of a frame) and two
    time ranges of one normalised utterance, in place."""
    n = len(x)
    for _ in range(2):
        width = rng.randint(0, 8)
        first = rng.randint(0, 40 - width)
        x[:, first:first + width] = 0.0
        x[:, 40 + first:40 + first + width] = 0.0
    for _ in range(2):
        width = rng.randint(0, max(0, min(12, n // 10)))
        first = rng.randint(0, n - width)
        x[first:first + width] = 0.0


# Centre of every mel band in spectrum bins (the front end's band edges).
MEL_CENTRES = np.array([1, 3, 5, 6, 8, 10, 12, 14, 17, 19, 22, 25, 28, 31, 34, 38, 41, 45, 50, 54, 59, 64, 70, 76,
                        82, 89, 96, 103, 111, 120, 129, 138, 148, 159, 171, 183, 196, 210, 225, 240], dtype=np.float64)


def speaker_variation(feats, rng):
    """Another speaker's version of one utterance's log-mel features (Q10
    log10 energies, 1024 per 10 dB): a vocal-tract-length warp of the
    frequency axis by a factor of 0.85-1.15 (a band takes the energy the
    unwarped spectrum has at its centre frequency divided by the factor, so
    a factor above 1 moves formants up, as a shorter vocal tract does),
    a random spectral tilt of up to 6 dB either way across the bands, and a
    gain of up to 8 dB either way."""
    x = feats.reshape(-1, 40).astype(np.float64)
    alpha = rng.uniform(0.85, 1.15)
    # Piecewise linear warp (the top 15% of the band range is pinned so
    # that nothing falls off the end of the spectrum).
    cut = 0.85 * MEL_CENTRES[-1]
    f = MEL_CENTRES
    top = MEL_CENTRES[-1]
    knee = cut if alpha >= 1 else cut * alpha
    src = np.where(f <= knee, f / alpha,
                   knee / alpha + (f - knee) * (top - knee / alpha) / (top - knee))
    pos = np.interp(src, MEL_CENTRES, np.arange(40))
    lo = np.clip(np.floor(pos).astype(int), 0, 39)
    hi = np.clip(lo + 1, 0, 39)
    w = pos - lo
    x = x[:, lo] * (1 - w) + x[:, hi] * w
    x += np.linspace(-1.0, 1.0, 40) * rng.uniform(-6.0, 6.0) * 102.4
    x += rng.uniform(-8.0, 8.0) * 102.4
    return np.clip(np.round(x), -32768, 32767).astype(np.int16).reshape(feats.shape)


def to_tensors(batch, offset, scale, rng=None, warp=0.0, mask_input=False):
    T = max(len(r["x"]) for r in batch)
    x = np.zeros((T, len(batch), 80), dtype=np.float32)
    for b, r in enumerate(batch):
        feats = r["x"]
        if warp and rng is not None and rng.random() < warp:
            feats = speaker_variation(feats, rng)
        x[: len(r["x"]), b] = qnet.normalise(feats, offset, scale) / 1024.0
        if rng is not None and mask_input:
            mask(x[: len(r["x"]), b], rng)
    lengths = torch.tensor([len(r["x"]) for r in batch])
    targets = torch.tensor([t for r in batch for t in r["targets"]])
    target_lengths = torch.tensor([len(r["targets"]) for r in batch])
    return torch.from_numpy(x), lengths, targets, target_lengths


def batch_loss(model, x, lengths, targets, target_lengths):
    """CTC loss per target token of one batch. A batch may hold only
    utterances with nothing to say (noise), whose loss is that of all-blank
    paths: it is divided by at least one token, not by zero."""
    logp = F.log_softmax(model(x, lengths), dim=2)
    loss = F.ctc_loss(logp, targets, lengths, target_lengths, blank=0, reduction="sum", zero_infinity=True)
    return loss / target_lengths.sum().clamp(min=1)


def greedy(logp, lengths):
    best = logp.argmax(dim=2).t().numpy()
    out = []
    for b, n in enumerate(lengths.tolist()):
        seq, prev = [], 0
        for k in best[b, :n]:
            if k != prev and k != 0:
                seq.append(int(k))
            prev = k
        out.append(seq)
    return out


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]


def evaluate(model, items, offset, scale, max_frames):
    model.eval()
    errors = total = 0
    loss_sum = 0.0
    with torch.no_grad():
        for batch in batches(items, max_frames, random.Random(0)):
            x, lengths, targets, tl = to_tensors(batch, offset, scale)
            logp = F.log_softmax(model(x, lengths), dim=2)
            loss_sum += F.ctc_loss(logp, targets, lengths, tl, blank=0, reduction="sum", zero_infinity=True).item()
            for r, hyp in zip(batch, greedy(logp, lengths)):
                errors += edit_distance(r["targets"], hyp)
                total += len(r["targets"])
    model.train()
    return errors / max(total, 1), loss_sum / max(total, 1)


def dev_items(args):
    """The dev utterances every epoch is scored on: a fixed shuffle, cut to --dev-limit."""
    dev = load_set(args.feats, args.dev)
    random.Random(5).shuffle(dev)
    return dev[: args.dev_limit]


def score(args, tokens):
    state = torch.load(args.score)
    model = qnet.QNet(80, state.get("hidden", args.hidden), state.get("layers", args.layers), len(tokens))
    model.load_state_dict(state["model"])
    model.fake_quant = True
    nz = np.load(os.path.join(args.out, "normaliser.npz"))
    per, dloss = evaluate(model, dev_items(args), nz["offset"], nz["scale"], args.max_frames)
    print("%s: dev loss %.3f, dev token error %.3f" % (args.score, dloss, per), flush=True)


def epoch_lr(args, epoch):
    return args.lr * (0.5 * (1 + math.cos(math.pi * epoch / args.epochs)) * 0.95 + 0.05)


def save_checkpoint(args, model, opt, epoch, ck):
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "epoch": epoch,
                "hidden": args.hidden, "layers": args.layers}, ck + ".tmp")
    os.replace(ck + ".tmp", ck)
    torch.save({"model": model.state_dict(), "epoch": epoch, "hidden": args.hidden, "layers": args.layers},
               os.path.join(args.out, "epoch%02d.pt" % epoch))


def parallel_worker(rank, world, port, args, model, opt, start, groups, extra, shares, dev, offset, scale, ck):
    """One of --workers processes. Every process holds the same replica and
    the same optimizer state; it draws the same epoch (utterances and batch
    order, from the epoch's seed), computes the summed CTC loss of its own
    batch of each group of `world` batches, and one all-reduce adds the
    gradients, token and frame counts of all processes. Every process then
    takes the same step on the same averaged gradient, so the replicas stay
    identical without ever sending weights. Process 0 scores dev and saves."""
    import torch.distributed as dist
    torch.set_num_threads(args.threads)
    dist.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % port, rank=rank, world_size=world)
    params = [p for p in model.parameters()]
    sizes = [p.numel() for p in params]
    for epoch in range(start, args.epochs):
        model.fake_quant = epoch >= args.epochs - args.qat_epochs
        lr = epoch_lr(args, epoch)
        for g in opt.param_groups:
            g["lr"] = lr
        erng = random.Random(100 + epoch)
        items = [erng.choice(g) for key, g in groups.items() if erng.random() < shares.get(key[0], 1.0)] + extra
        all_batches = batches(items, args.max_frames, erng)
        # Augmentation draws differ between processes (each has its own utterances).
        arng = random.Random((100 + epoch) * 1000 + rank)
        t0 = time.time()
        frames = 0
        loss_acc = 0.0
        steps = (len(all_batches) + world - 1) // world
        for step in range(steps):
            k = step * world + rank
            opt.zero_grad()
            local = torch.zeros(3)
            if k < len(all_batches):
                x, lengths, targets, tl = to_tensors(all_batches[k], offset, scale, arng, args.warp, args.mask)
                logp = F.log_softmax(model(x, lengths), dim=2)
                loss = F.ctc_loss(logp, targets, lengths, tl, blank=0, reduction="sum", zero_infinity=True)
                loss.backward()
                local = torch.tensor([loss.item(), float(tl.sum()), float(lengths.sum())])
            grads = [p.grad.reshape(-1) if p.grad is not None else torch.zeros(n) for p, n in zip(params, sizes)]
            buf = torch.cat(grads + [local])
            dist.all_reduce(buf)
            tokens = max(float(buf[-2]), 1.0)
            pos = 0
            for p, n in zip(params, sizes):
                g = buf[pos:pos + n].view_as(p) / tokens
                if p.grad is None:
                    p.grad = g.clone()
                else:
                    p.grad.copy_(g)
                pos += n
            torch.nn.utils.clip_grad_norm_(params, 5.0)
            opt.step()
            model.clamp_()
            frames += int(buf[-1])
            loss_acc += float(buf[-3]) / tokens
            if rank == 0 and step % 50 == 0:
                el = time.time() - t0
                print("epoch %d step %d loss %.3f  %.0f s audio/s" %
                      (epoch, step, loss_acc / (step + 1), frames * 0.032 / max(el, 1e-6)), flush=True)
        if rank == 0:
            per, dloss = evaluate(model, dev, offset, scale, args.max_frames)
            print("epoch %d done in %.0f s (%d updates, %d processes): train loss %.3f, dev loss %.3f, "
                  "dev token error %.3f, lr %.5f, qat %s" %
                  (epoch, time.time() - t0, steps, world, loss_acc / max(steps, 1), dloss, per, lr,
                   model.fake_quant), flush=True)
            save_checkpoint(args, model, opt, epoch, ck)
        dist.barrier()
    dist.destroy_process_group()


def train_parallel(args, model, opt, start, groups, extra, shares, dev, offset, scale, ck):
    """Runs parallel_worker in --workers forked processes (the loaded
    features are shared with them, not copied) and fails if any of them does."""
    import socket
    import torch.multiprocessing as mp
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    ctx = mp.get_context("fork")
    procs = [ctx.Process(target=parallel_worker, args=(rank, args.workers, port, args, model, opt, start, groups,
                                                       extra, shares, dev, offset, scale, ck))
             for rank in range(args.workers)]
    for p in procs:
        p.start()
    # A process that dies leaves the others waiting in a collective: stop them.
    while any(p.exitcode is None for p in procs):
        if any(p.exitcode not in (None, 0) for p in procs):
            for p in procs:
                if p.exitcode is None:
                    p.terminate()
            for p in procs:
                p.join()
            sys.exit("train.py: a training process failed")
        time.sleep(0.5)
    if any(p.exitcode != 0 for p in procs):
        sys.exit("train.py: a training process failed")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--feats", default="/work/data/feats")
    ap.add_argument("--train", default="train", help="comma list of feature sets, variants drawn per utterance")
    ap.add_argument("--extra", default="", help="comma list of sets used whole every epoch (synthetic)")
    ap.add_argument("--dev", default="dev")
    ap.add_argument("--out", default="/work/data/ckpt")
    ap.add_argument("--hidden", type=int, default=256)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--qat-epochs", type=int, default=2)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--max-frames", type=int, default=6000)
    ap.add_argument("--dev-limit", type=int, default=300)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--workers", type=int, default=1, metavar="N",
                    help="train data-parallel in N processes of --threads threads each: every update takes N "
                    "batches of --max-frames, one per process, and averages their gradients (an epoch has N "
                    "times fewer updates); 1 trains in this process")
    ap.add_argument("--mask", action="store_true", help="mask random band and time ranges of training input")
    ap.add_argument("--share", action="append", default=[], metavar="SET=FRACTION",
                    help="draw only this fraction of a training set's utterances each epoch (a new draw every "
                    "epoch), to keep an older or very long set from taking the epoch over")
    ap.add_argument("--warp", type=float, default=0.0, metavar="P",
                    help="share of training utterances given another speaker's vocal-tract length, spectral tilt "
                    "and gain (see speaker_variation)")
    ap.add_argument("--init", default="", help="checkpoint whose weights start a new run")
    ap.add_argument("--score", default="", help="only print the dev figures of this checkpoint (with fake "
                    "quantisation, as exported), using the normaliser of --out")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    tokens = [l.strip() for l in open(os.path.join(os.path.dirname(__file__), "tokens.txt")) if l.strip()]
    if args.score:
        score(args, tokens)
        return

    t0 = time.time()
    train = [r for n in args.train.split(",") if n for r in load_set(args.feats, n)]
    extra = [r for n in args.extra.split(",") if n for r in load_set(args.feats, n)]
    dev = dev_items(args)
    groups = {}
    for r in train:
        # Ids are file names, unique within a set only (two synthetic sets both have train-00160.wav).
        groups.setdefault((r["set_name"], r["id"]), []).append(r)
    print("loaded %d utterances (%d sequences) + %d extra, dev %d in %.0f s" %
          (len(groups), len(train), len(extra), len(dev), time.time() - t0), flush=True)

    shares = {name: float(frac) for name, frac in (s.split("=") for s in args.share)}
    os.makedirs(args.out, exist_ok=True)
    norm_path = os.path.join(args.out, "normaliser.npz")
    if args.init and not os.path.exists(norm_path):
        # A network started from another run only makes sense with the inputs
        # scaled as that run scaled them.
        init_norm = os.path.join(os.path.dirname(os.path.abspath(args.init)), "normaliser.npz")
        if not os.path.exists(init_norm):
            sys.exit("train.py: %s has no normaliser.npz beside it; copy the one its run used into %s" %
                     (args.init, args.out))
        shutil.copyfile(init_norm, norm_path)
        print("normaliser copied from %s" % init_norm, flush=True)
    if os.path.exists(norm_path):
        nz = np.load(norm_path)
        offset, scale = nz["offset"], nz["scale"]
    else:
        offset, scale = normaliser_from([g[0] for g in groups.values()] + extra)
        np.savez(norm_path, offset=offset, scale=scale)

    model = qnet.QNet(80, args.hidden, args.layers, len(tokens))
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    start = 0
    ck = os.path.join(args.out, "last.pt")
    if os.path.exists(ck):
        state = torch.load(ck)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        start = state["epoch"] + 1
        print("resumed after epoch %d" % state["epoch"], flush=True)
    elif args.init:
        model.load_state_dict(torch.load(args.init)["model"])
        print("started from %s" % args.init, flush=True)

    if args.workers > 1:
        train_parallel(args, model, opt, start, groups, extra, shares, dev, offset, scale, ck)
        return
    for epoch in range(start, args.epochs):
        model.fake_quant = epoch >= args.epochs - args.qat_epochs
        lr = args.lr * (0.5 * (1 + math.cos(math.pi * epoch / args.epochs)) * 0.95 + 0.05)
        for g in opt.param_groups:
            g["lr"] = lr
        erng = random.Random(100 + epoch)
        items = [erng.choice(g) for key, g in groups.items() if erng.random() < shares.get(key[0], 1.0)] + extra
        t0 = time.time()
        seen = frames = 0
        loss_acc = 0.0
        for bi, batch in enumerate(batches(items, args.max_frames, erng)):
            x, lengths, targets, tl = to_tensors(batch, offset, scale, erng, args.warp, args.mask)
            loss = batch_loss(model, x, lengths, targets, tl)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            model.clamp_()
            seen += len(batch)
            frames += int(lengths.sum())
            loss_acc += loss.item()
            if bi % 50 == 0:
                el = time.time() - t0
                print("epoch %d batch %d loss %.3f  %.0f s audio/s" %
                      (epoch, bi, loss_acc / (bi + 1), frames * 0.032 / max(el, 1e-6)), flush=True)
        per, dloss = evaluate(model, dev, offset, scale, args.max_frames)
        print("epoch %d done in %.0f s: train loss %.3f, dev loss %.3f, dev token error %.3f, lr %.5f, qat %s" %
              (epoch, time.time() - t0, loss_acc / (bi + 1), dloss, per, lr, model.fake_quant), flush=True)
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "epoch": epoch,
                    "hidden": args.hidden, "layers": args.layers}, ck + ".tmp")
        os.replace(ck + ".tmp", ck)
        torch.save({"model": model.state_dict(), "epoch": epoch, "hidden": args.hidden, "layers": args.layers},
                   os.path.join(args.out, "epoch%02d.pt" % epoch))


if __name__ == "__main__":
    main()
