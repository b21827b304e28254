#!/usr/bin/python3
"""Trains the speaker-embedding network of the diarization section.

The network is the engine's: input normaliser (40 channels, applied to both
hops of a block), one bidirectional coupled-gate layer, a linear output of D
values per 32 ms block, made unit length per block. Training crops segments of
2-4 s from each speaker's speech and classifies the speaker (additive-margin
softmax) from the renormalised mean of the block embeddings of the segment's
speech blocks, plus a lighter per-block term in which quiet blocks form a
class of their own (so that non-speech blocks land near one reference
direction). With --mixed, some crops join two speakers at a random point,
and each piece and block is classified as its own speaker's. With
--cross-channel, some crops of one voice are paired with a crop of the same
voice through another channel, and the pair's segment embeddings are pulled
together (--pair-weight). The last part runs with fake quantisation.

    OPENBLAS_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 training/speaker_train.py OUT
"""
import argparse
import json
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnet  # noqa: E402
from train import read_features  # noqa: E402

FEATS = "/work/data/feats"


def quiet_blocks(x):
    """Blocks well below the loudness range of their utterance."""
    e = x.astype(np.float32).mean(axis=1)
    lo, hi = np.percentile(e, 5), np.percentile(e, 95)
    return e < lo + 0.2 * (hi - lo)


def load_streams(libri_dir, speed=False, augment=False, voices=False):
    """speaker -> list of (features, quiet mask, variant) streams, one per variant.

    With `speed`, the 0.9 and 1.1 speed copies of every speaker (the real
    training speech and the LibriSpeech clips) are speakers of their own: the
    resampling moves pitch and formants, so each copy is a new voice. A set
    whose features are missing (the synthetic speech) is left out. With
    `augment`, noisy, reverberant and telephone copies of the LibriSpeech
    clips join their speakers. With `voices`, the LibriSpeech, speechocean762
    and FSDD voices of `speaker_data.py voices` (every speed a voice, every
    channel a variant) take the place of the LibriSpeech clips and copies."""
    same = ("orig", "noise", "reverb", "tel")
    sources = [("train", same + (("sp09", "sp11") if speed else ())), ("synth", same)]
    streams = {}
    for name, variants in sources:
        if not os.path.exists(os.path.join(FEATS, name + ".bin")):
            print("no %s features: left out" % name, flush=True)
            continue
        feats = read_features(os.path.join(FEATS, name + ".bin"))
        with open(os.path.join(FEATS, name + ".json")) as f:
            recs = json.load(f)
        for x, r in zip(feats, recs):
            if x is None or len(x) < 4 or r["variant"] not in variants:
                continue
            voice = r["set"] + ":" + r["speaker"]
            if r["variant"] in ("sp09", "sp11"):
                voice += ":" + r["variant"]
            streams.setdefault((voice, r["variant"]), []).append(x)
    names = ["libri-train"] + (["libri-speed"] if speed else []) + (["libri-aug"] if augment else [])
    if voices:
        names = ["voices"]
    for name in names:
        feats = read_features(os.path.join(libri_dir, name + ".bin"))
        with open(os.path.join(libri_dir, name + ".json")) as f:
            recs = json.load(f)
        for x, r in zip(feats, recs):
            if x is not None and len(x) >= 4:
                streams.setdefault((r["speaker"], r["variant"]), []).append(x)
    by_speaker = {}
    for (spk, v), xs in streams.items():
        x = np.concatenate(xs)
        q = np.concatenate([quiet_blocks(a) for a in xs])
        by_speaker.setdefault(spk, []).append((x, q, "clean" if v == "orig" else v))
    # Speakers with too little speech teach nothing about their voice.
    return {s: v for s, v in by_speaker.items() if sum(len(x) for x, _, _ in v) >= 200}


def normaliser_from(by_speaker):
    x = np.concatenate([x[::7].reshape(-1, 40) for v in by_speaker.values() for x, _, _ in v]).astype(np.float64)
    mean, std = x.mean(axis=0), x.std(axis=0)
    offset = np.clip(np.round(mean), -32768, 32767).astype(np.int16)
    scale = np.clip(np.round(1048576.0 / np.maximum(std, 32.0)), 1, 32767).astype(np.int16)
    return offset, scale


def crop(by_speaker, speaker, length, rng, channel=None):
    """A crop of one of the speaker's streams (of `channel` when the speaker
    has one) and that stream's channel."""
    streams = by_speaker[speaker]
    same = [s for s in streams if s[2] == channel]
    x, q, channel = rng.choice(same or streams)
    if len(x) <= length:
        reps = length // len(x) + 1
        x, q = np.concatenate([x] * reps), np.concatenate([q] * reps)
    s = rng.randrange(0, len(x) - length + 1)
    return x[s:s + length], q[s:s + length], channel


def quiet_run(by_speaker, speaker, channel, n, rng):
    """n quiet blocks in a row (leaving out the speech between them) of one of
    the speaker's streams through `channel`: silence, or noise alone."""
    streams = [s for s in by_speaker[speaker] if s[2] == channel] or by_speaker[speaker]
    x, q, _ = rng.choice(streams)
    at = np.nonzero(q)[0]
    if len(at) == 0:
        return None
    s = rng.randrange(len(at))
    take = at[np.arange(s, s + n) % len(at)]
    return x[take]


def make_batch(by_speaker, speakers, batch, length, offset, scale, rng, mixed=0.0, pauses=0.0, cross=0.0):
    """A batch of crops with a speaker per block.

    A share `mixed` of the crops joins two speakers at a random point, as in a
    conversation: the layer runs in both directions over a window that may
    hold a change of speaker, so it has to learn not to carry one voice into
    the next. Both voices of a crop come through the same channel when they
    can, as in a recording. A share `pauses` of the crops holds a pause of
    0.25-1 s (at the change of voice, or anywhere in a crop of one voice)
    filled with quiet blocks of the same channel: recordings pause far longer
    than the clips of one reader do, and a pause in noise or on a telephone
    line must still look like no one speaking. A share `cross` of the crops of
    one voice gets a partner crop of the same voice through another channel,
    appended to the batch: the two make a positive pair. Returns features
    (T, B', 80), quiet mask (T, B'), speaker per block (T, B'), the pieces as
    (crop, first block, end block, speaker) and the pairs as piece indices."""
    xs, quiet, block_spk, pieces, pairs = [], [], [], [], []
    partners = []
    for b in range(batch):
        k = rng.randrange(len(speakers))
        if mixed and rng.random() < mixed:
            k2 = rng.randrange(len(speakers) - 1)
            k2 += k2 >= k
            cut = rng.randrange(length * 3 // 10, length * 7 // 10)
            x1, q1, channel = crop(by_speaker, speakers[k], cut, rng)
            x2, q2, _ = crop(by_speaker, speakers[k2], length - cut, rng, channel)
            x, q = np.concatenate([x1, x2]), np.concatenate([q1, q2])
            spk = np.array([k] * cut + [k2] * (length - cut))
            pieces += [(b, 0, cut, k), (b, cut, length, k2)]
        else:
            x, q, channel = crop(by_speaker, speakers[k], length, rng)
            spk = np.full(length, k)
            pieces.append((b, 0, length, k))
            cut = rng.randrange(length // 4, length * 3 // 4)
            if cross and rng.random() < cross:
                others = sorted({c for _x, _q, c in by_speaker[speakers[k]]} - {channel})
                if others:
                    partners.append((len(pieces) - 1, k, rng.choice(others)))
        if pauses and rng.random() < pauses:
            n = rng.randrange(8, 33)
            fill = quiet_run(by_speaker, speakers[k], channel, n, rng)
            if fill is not None:
                first = max(0, min(length - n, cut - n // 2))
                x, q = x.copy(), q.copy()
                x[first:first + n], q[first:first + n] = fill, True
        xs.append(qnet.normalise(x, offset, scale) / 1024.0)
        quiet.append(q)
        block_spk.append(spk)
    for piece, k, channel in partners:
        x, q, _ = crop(by_speaker, speakers[k], length, rng, channel)
        pairs.append((piece, len(pieces)))
        pieces.append((len(xs), 0, length, k))
        xs.append(qnet.normalise(x, offset, scale) / 1024.0)
        quiet.append(q)
        block_spk.append(np.full(length, k))
    x = torch.tensor(np.stack(xs, axis=1), dtype=torch.float32)
    return (x, torch.tensor(np.stack(quiet, axis=1)), torch.tensor(np.stack(block_spk, axis=1)),
            pieces, pairs)


def unit(v, dim):
    return v / torch.sqrt((v * v).sum(dim=dim, keepdim=True) + 1e-6)


def am_softmax(emb, weight, labels, s=30.0, m=0.2):
    cos = emb @ unit(weight, 1).t()
    onehot = F.one_hot(labels, cos.shape[1]).float()
    return F.cross_entropy(s * (cos - m * onehot), labels)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--libri", default="/work/data/speaker")
    ap.add_argument("--hidden", type=int, default=96)
    ap.add_argument("--dim", type=int, default=32)
    ap.add_argument("--minutes", type=float, default=16.0)
    ap.add_argument("--qat", type=float, default=0.25, help="share of the time with fake quantisation")
    ap.add_argument("--batch", type=int, default=48)
    ap.add_argument("--init", help="a run to continue from (its network, normaliser and speaker classes)")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--block-weight", type=float, default=0.3,
                    help="weight of the per-block term against the per-segment one")
    ap.add_argument("--speed", action="store_true",
                    help="speed-perturbed copies of the speakers as speakers of their own (speaker_data.py speed)")
    ap.add_argument("--augment", action="store_true",
                    help="noisy, reverberant and telephone copies of the LibriSpeech clips (speaker_data.py augment)")
    ap.add_argument("--voices", action="store_true",
                    help="the voices of speaker_data.py voices instead of the LibriSpeech clips and copies")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--mixed", type=float, default=0.0,
                    help="share of the crops that join two speakers (a change of voice inside the window)")
    ap.add_argument("--pauses", type=float, default=0.0,
                    help="share of the crops with a pause of quiet blocks of the same channel")
    ap.add_argument("--cross-channel", type=float, default=0.0,
                    help="share of the one-voice crops paired with a crop of the same voice through another channel")
    ap.add_argument("--pair-weight", type=float, default=1.0,
                    help="weight of the pairs' term (1 - cosine of the two segment embeddings, times the scale 30)")
    ap.add_argument("--snapshots", type=int, default=0,
                    help="also keep the network every N steps (model-stepN.pt), to pick one on held-out speakers")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    rng = random.Random(1)
    torch.manual_seed(1)
    os.makedirs(args.out, exist_ok=True)

    by_speaker = load_streams(args.libri, args.speed, args.augment, args.voices)
    speakers = sorted(by_speaker)
    print(len(speakers), "training speakers", flush=True)
    # Written first, so that snapshots can be screened while the run goes on.
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump({"hidden": args.hidden, "dim": args.dim, "speakers": len(speakers)}, f)
    if args.init:
        nz = np.load(os.path.join(args.init, "normaliser.npz"))
        offset, scale = nz["offset"], nz["scale"]
    else:
        offset, scale = normaliser_from(by_speaker)
    np.savez(os.path.join(args.out, "normaliser.npz"), offset=offset, scale=scale)

    model = qnet.QNet(80, args.hidden, 1, args.dim)
    silence = len(speakers)
    classes = torch.nn.Parameter(torch.randn(len(speakers) + 1, args.dim) * 0.1)
    if args.init:
        model.load_state_dict(torch.load(os.path.join(args.init, "model.pt")))
        init_classes = os.path.join(args.init, "classes.pt")
        if os.path.exists(init_classes):
            saved = torch.load(init_classes)
            if saved.shape == classes.shape:
                classes.data.copy_(saved)
            else:  # other speakers: only the network carries over
                print("%d speaker classes in %s, %d here: classes start afresh" % (
                    saved.shape[0], args.init, classes.shape[0]), flush=True)
    opt = torch.optim.Adam(list(model.parameters()) + [classes], lr=args.lr)
    t0 = time.time()
    budget = args.minutes * 60.0
    step, acc_loss, acc_right, acc_n = 0, 0.0, 0, 0
    while time.time() - t0 < budget:
        frac = (time.time() - t0) / budget
        model.fake_quant = frac >= 1.0 - args.qat
        for g in opt.param_groups:
            g["lr"] = args.lr * (0.1 ** max(0.0, (frac - 0.5) / 0.5))
        length = rng.choice((64, 80, 96, 112, 128))
        x, quiet, block_spk, pieces, pairs = make_batch(by_speaker, speakers, args.batch, length, offset, scale,
                                                        rng, args.mixed, args.pauses, args.cross_channel)
        lengths = torch.full((x.shape[1],), length, dtype=torch.long)
        e = unit(model(x, lengths), 2)                               # (T, B, D)
        speech = (~quiet).float().unsqueeze(2)
        # One segment embedding per piece: the renormalised mean of its speech blocks.
        mask = torch.zeros(length, len(pieces), 1)
        for p, (_b, first, end, _k) in enumerate(pieces):
            mask[first:end, p] = 1.0
        items = torch.tensor([b for b, _f, _e, _k in pieces])
        labels = torch.tensor([k for _b, _f, _e, k in pieces])
        pe = e[:, items] * mask
        seg = unit((pe * speech[:, items]).sum(0) + 1e-3 * pe.sum(0), 1)   # (P, D)
        loss = am_softmax(seg, classes, labels)
        if pairs:
            a = torch.tensor([i for i, _j in pairs])
            b = torch.tensor([j for _i, j in pairs])
            # On the softmax's scale, so that the weight compares with its terms.
            loss = loss + args.pair_weight * 30.0 * (1.0 - (seg[a] * seg[b]).sum(1)).mean()
        block_labels = torch.where(quiet, torch.full_like(block_spk, silence), block_spk)
        pick = torch.randint(0, length, (16,))
        loss = loss + args.block_weight * am_softmax(e[pick].reshape(-1, args.dim), classes,
                                                     block_labels[pick].reshape(-1), s=15.0, m=0.1)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        model.clamp_()
        step += 1
        acc_loss += loss.item()
        with torch.no_grad():
            acc_right += int(((seg @ unit(classes, 1).t()).argmax(1) == labels).sum())
            acc_n += len(pieces)
        if step % 50 == 0:
            print("step %d %.0fs loss %.3f seg-acc %.3f fq %d" % (step, time.time() - t0, acc_loss / 50,
                                                                  acc_right / acc_n, model.fake_quant), flush=True)
            acc_loss, acc_right, acc_n = 0.0, 0, 0
            torch.save(model.state_dict(), os.path.join(args.out, "model.pt"))
            torch.save(classes.data, os.path.join(args.out, "classes.pt"))
        if args.snapshots and step % args.snapshots == 0:
            torch.save(model.state_dict(), os.path.join(args.out, "model-step%d.pt" % step))
    torch.save(model.state_dict(), os.path.join(args.out, "model.pt"))
    torch.save(classes.data, os.path.join(args.out, "classes.pt"))
    print("done", step, "steps", flush=True)


if __name__ == "__main__":
    main()
