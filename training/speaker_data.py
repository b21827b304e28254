#!/usr/bin/python3
"""Data for the speaker-embedding network and its multi-speaker test recordings.

    speaker_data.py split OUT          held-out LibriSpeech speakers, the list of
                                       the other clips for feature extraction
    speaker_data.py speed OUT          speed-perturbed copies (0.9, 1.1) of the
                                       training clips, each a speaker of its own
    speaker_data.py augment OUT        noisy, reverberant and telephone-band copies
                                       of the training clips (same speakers)
    speaker_data.py voices OUT         every training voice (LibriSpeech, the
                                       speechocean762 training speakers, FSDD)
                                       at three speeds, each heard clean, through
                                       a telephone band and in noise or a room
    speaker_data.py mix OUT [N [M]]    multi-speaker recordings (WAV) of held-out
                                       speakers, with their true turns (N `tune`
                                       and M `eval` recordings per speaker count
                                       and kind, 8 by default)

The recordings alternate turns of 3 s or more between 2, 3 or 4 speakers,
joined back to back, with pauses of low-level noise, or with short overlaps.
`tune` recordings are for the thresholds, `eval` recordings for the figures:
their speakers are disjoint from each other and from training.
"""
import csv
import json
import os
import random
import subprocess
import sys
import wave

import numpy as np

DATA = "/work/shared/data"
RATE = 16000
BLOCK = 512


def libri_manifest():
    with open(os.path.join(DATA, "manifests/librispeech-speakers-untranscribed.tsv")) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def split(out):
    os.makedirs(out, exist_ok=True)
    rows = libri_manifest()
    seconds = {}
    for r in rows:
        seconds[r["speaker"]] = seconds.get(r["speaker"], 0.0) + float(r["seconds"])
    rng = random.Random(13)
    long_enough = sorted(s for s, t in seconds.items() if t >= 12.0)
    held = rng.sample(long_enough, 40)
    held_out = {"tune": sorted(held[:20]), "eval": sorted(held[20:])}
    with open(os.path.join(out, "heldout.json"), "w") as f:
        json.dump(held_out, f, indent=1)
    train = [r for r in rows if r["speaker"] not in set(held)]
    with open(os.path.join(out, "libri-train.list"), "w") as f:
        for r in train:
            f.write(os.path.join(DATA, r["path"]) + "\n")
    with open(os.path.join(out, "libri-train.json"), "w") as f:
        json.dump([{"id": r["path"], "variant": "orig", "speaker": "libri" + r["speaker"], "set": "librispeech"}
                   for r in train], f)
    print(len(train), "training clips;", len(held), "held-out speakers")


def decode(path, cache):
    os.makedirs(cache, exist_ok=True)
    wav = os.path.join(cache, os.path.basename(path).replace(".opus", ".wav"))
    if not os.path.exists(wav):
        subprocess.run(["opusdec", "--quiet", "--rate", str(RATE), path, wav], check=True)
    with wave.open(wav) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32)


def trim(x):
    """Drops leading and trailing quiet blocks."""
    e = np.array([np.sqrt(np.mean(x[i:i + BLOCK] ** 2) + 1.0) for i in range(0, len(x) - BLOCK + 1, BLOCK)])
    if len(e) == 0:
        return x
    on = np.nonzero(e > max(100.0, 0.05 * e.max()))[0]
    if len(on) == 0:
        return x
    return x[max(0, on[0] - 2) * BLOCK:min(len(e), on[-1] + 3) * BLOCK]


def speaker_pools(out):
    """speaker -> trimmed speech of all their clips, for both held-out groups."""
    with open(os.path.join(out, "heldout.json")) as f:
        held = json.load(f)
    rows = libri_manifest()
    cache = os.path.join(out, "wav-cache")
    pools = {}
    for group, speakers in held.items():
        pools[group] = {}
        for s in speakers:
            clips = [trim(decode(os.path.join(DATA, r["path"]), cache)) for r in rows if r["speaker"] == s]
            pools[group][s] = np.concatenate(clips)
    return pools


def speech_blocks(x):
    """Per 32 ms block: does it carry speech (energy well above the floor)?"""
    n = len(x) // BLOCK
    e = np.sqrt(np.mean(x[:n * BLOCK].reshape(n, BLOCK) ** 2, axis=1) + 1.0)
    return e > max(150.0, 0.03 * (e.max() if n else 0))


def make_recording(pool, speakers, mode, rng):
    """Returns audio and a list of (start_sample, end_sample, speaker, speech mask per block)."""
    pos = {s: rng.randrange(0, max(1, len(pool[s]) // 4)) for s in speakers}
    turns, t, prev = [], 0, None
    total = rng.uniform(35.0, 55.0) * RATE
    order = list(speakers)
    rng.shuffle(order)
    k = 0
    while t < total:
        # Every speaker speaks once before anyone speaks again, then turns are random.
        s = order[k] if k < len(order) else rng.choice([x for x in speakers if x != prev])
        k += 1
        length = int(rng.uniform(3.0, 6.0) * RATE)
        src = pool[s]
        if pos[s] + length > len(src):
            pos[s] = 0
        seg = src[pos[s]:pos[s] + length]
        pos[s] += length
        if mode == "pause" and turns:
            t += int(rng.uniform(0.3, 1.5) * RATE)
        elif mode == "overlap" and turns:
            t = max(turns[-1][0] + RATE, t - int(rng.uniform(0.2, 0.7) * RATE))
        turns.append((t, t + len(seg), s, seg))
        t += len(seg)
        prev = s
    audio = np.zeros(t + RATE // 2, dtype=np.float32)
    audio += np.random.default_rng(rng.randrange(1 << 30)).normal(0.0, 20.0, len(audio)).astype(np.float32)
    for start, end, _s, seg in turns:
        audio[start:end] += seg
    return np.clip(np.round(audio), -32768, 32767).astype(np.int16), turns


def mix(out, tune_count=8, eval_count=8):
    pools = speaker_pools(out)
    wav_dir = os.path.join(out, "mix")
    os.makedirs(wav_dir, exist_ok=True)
    meta = []
    for group in ("tune", "eval"):
        rng = random.Random(group)
        speakers = sorted(pools[group])
        for n in (2, 3, 4):
            for mode in ("join", "pause", "overlap"):
                for i in range(tune_count if group == "tune" else eval_count):
                    chosen = rng.sample(speakers, n)
                    audio, turns = make_recording(pools[group], chosen, mode, rng)
                    name = "%s-%d-%s-%d" % (group, n, mode, i)
                    path = os.path.join(wav_dir, name + ".wav")
                    with wave.open(path, "wb") as w:
                        w.setnchannels(1)
                        w.setsampwidth(2)
                        w.setframerate(RATE)
                        w.writeframes(audio.tobytes())
                    meta.append({"name": name, "group": group, "speakers": n, "mode": mode, "wav": path,
                                 "turns": [[a, b, s, speech_blocks(seg).astype(int).tolist()]
                                           for a, b, s, seg in turns]})
    with open(os.path.join(out, "mix.json"), "w") as f:
        json.dump(meta, f)
    with open(os.path.join(out, "mix.list"), "w") as f:
        for m in meta:
            f.write(m["wav"] + "\n")
    print(len(meta), "recordings")


def copies(out, name, kinds, same_speaker):
    """Writes a copy of every training clip per kind (prepare.py's
    augmentations) and the list and records of NAME for quill-features."""
    import prepare
    with open(os.path.join(out, "libri-train.json")) as f:
        recs = json.load(f)
    cache = os.path.join(out, "wav-cache")
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    paths, meta = [], []
    for i, r in enumerate(recs):
        x = decode(os.path.join(DATA, r["id"]), cache)
        rng = np.random.default_rng(7000 + i)
        for kind in kinds:
            y, rate = prepare.augment(x, kind, rng)
            p = os.path.join(folder, "%s-%s.wav" % (os.path.basename(r["id"])[:-5], kind))
            prepare.write_wav(p, y, rate)
            paths.append(p)
            meta.append(dict(r, variant=kind, speaker=r["speaker"] if same_speaker else r["speaker"] + ":" + kind))
    with open(os.path.join(out, name + ".list"), "w") as f:
        f.write("\n".join(paths) + "\n")
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(meta, f)
    print(len(paths), name, "clips")


def speed(out):
    """A clip resampled to 0.9 or 1.1 times its speed moves its pitch and
    formants: each copy of a speaker's clips is a new voice for training,
    which multiplies the few hundred real speakers."""
    copies(out, "libri-speed", ("sp09", "sp11"), False)


def augment(out):
    """The same voices through noise, a room or a telephone line: what a
    speaker's embedding should not depend on."""
    copies(out, "libri-aug", ("noise", "reverb", "tel"), True)


def voice_sources(out):
    """(set, speaker, manifest rows) of every training speaker: the LibriSpeech
    clips of `split`, the speechocean762 speakers outside split.py's dev and
    test (adults and children) and the FSDD speakers."""
    with open(os.path.join(out, "heldout.json")) as f:
        held = {s for g in json.load(f).values() for s in g}
    sources = {}
    for r in libri_manifest():
        if r["speaker"] not in held:
            sources.setdefault(("librispeech", r["speaker"]), []).append(r)
    with open(os.path.join(DATA, "manifests/speechocean762-train.tsv")) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    so = sorted({r["speaker"] for r in rows})
    keep = {s for i, s in enumerate(so) if i % 12 not in (5, 11)}
    for r in rows:
        if r["speaker"] in keep:
            sources.setdefault(("speechocean762", r["speaker"]), []).append(r)
    with open(os.path.join(DATA, "manifests/fsdd-digits.tsv")) as f:
        for r in csv.DictReader(f, delimiter="\t"):
            sources.setdefault(("fsdd", r["speaker"]), []).append(r)
    return [(k[0], k[1], v) for k, v in sorted(sources.items())]


CHUNK = 30 * RATE
SPEEDS = ("orig", "sp09", "sp11")


def voice_copies(job):
    """One speaker's speech in chunks of about 30 s, at every speed, each
    clean, through a telephone band and with noise or a room."""
    import prepare
    index, (set_name, speaker, rows), out = job
    cache = os.path.join(out, "wav-cache")
    folder = os.path.join(out, "voices")
    clips = [trim(decode(os.path.join(DATA, r["path"]), cache)) for r in rows]
    chunks, cur = [], []
    for c in clips:
        cur.append(c)
        if sum(len(x) for x in cur) >= CHUNK:
            chunks.append(np.concatenate(cur))
            cur = []
    if cur:
        chunks.append(np.concatenate(cur))
    rng = np.random.default_rng(9000 + index)
    made = []
    for k, x in enumerate(chunks):
        x = x.astype(np.float64)
        for sp in SPEEDS:
            y = x if sp == "orig" else prepare.augment(x, sp, rng)[0]
            voice = "%s:%s" % (set_name, speaker) + ("" if sp == "orig" else ":" + sp)
            for channel in ("clean", "tel", rng.choice(["noise", "reverb"])):
                z, rate = (y, RATE) if channel == "clean" else prepare.augment(y, channel, rng)
                p = os.path.join(folder, "%s-%s-%d-%s-%s.wav" % (set_name, speaker, k, sp, channel))
                prepare.write_wav(p, z, rate)
                made.append((p, {"id": p, "variant": channel, "speaker": voice, "set": set_name}))
    return made


def voices(out, jobs=3):
    """Writes OUT/voices.list and OUT/voices.json (speaker: set:speaker and
    the speed, variant: the channel) for quill-features."""
    from multiprocessing import Pool
    os.makedirs(os.path.join(out, "voices"), exist_ok=True)
    work = [(i, src, out) for i, src in enumerate(voice_sources(out))]
    with Pool(jobs) as pool:
        made = [m for part in pool.map(voice_copies, work, chunksize=4) for m in part]
    with open(os.path.join(out, "voices.list"), "w") as f:
        f.write("".join(p + "\n" for p, _ in made))
    with open(os.path.join(out, "voices.json"), "w") as f:
        json.dump([r for _, r in made], f)
    print(len(work), "speakers,", len({r["speaker"] for _, r in made}), "voices,", len(made), "files")


# Shared by the speaker evaluation tools: the engine's per-recording labels,
# the reference speakers of each block and the engine's rule for a word's tag.
def read_labels(path):
    data = np.fromfile(path, dtype=np.int32)
    out, pos = [], 0
    while pos < len(data):
        n = int(data[pos])
        pos += 1
        if n < 0:
            out.append(None)
            continue
        out.append(data[pos:pos + n])
        pos += n
    return out


def truth(meta, blocks):
    """Per block: the set of speakers talking (speech blocks of their turns)."""
    ref = [set() for _ in range(blocks)]
    for start, _end, spk, mask in meta["turns"]:
        b0 = start // BLOCK
        for k, on in enumerate(mask):
            if on and b0 + k < blocks:
                ref[b0 + k].add(spk)
    return ref


def tag_word(labels, first, last):
    """The engine's word tag: the speaker label most frequent among the word's
    blocks, the first to reach the top count winning a tie; 0 (the reference
    cluster) only when every block carries it."""
    votes, best, tag, silent = {}, 0, -1, False
    for j in labels[first:last + 1]:
        if j == 0:
            silent = True
            continue
        votes[j] = votes.get(j, 0) + 1
        if votes[j] > best:
            best, tag = votes[j], int(j)
    return 0 if tag < 0 and silent else tag


if __name__ == "__main__":
    if sys.argv[1] == "speed":
        speed(sys.argv[2])
    elif sys.argv[1] == "augment":
        augment(sys.argv[2])
    elif sys.argv[1] == "voices":
        voices(sys.argv[2])
    elif sys.argv[1] == "mix":
        mix(sys.argv[2], *(int(a) for a in sys.argv[3:5]))
    else:
        split(sys.argv[2])
