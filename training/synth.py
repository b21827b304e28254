#!/usr/bin/python3
"""Synthetic training speech from Debian's text-to-speech voices.

Picks sentences from the language-model text whose words all have a
pronunciation, speaks each with one voice (espeak-ng with varied voices,
variants, speeds and pitches; flite; festival with its own and the shared HTS
voices; with --pico, the SVOX Pico voices through training/pico/speak.mjs)
and writes OUT/{train,test}.tsv manifests (path, seconds, speaker,
transcript, set). Voices named in HELD_OUT (and PICO_HELD_OUT with --pico)
only speak the test sentences. --pitch shifts the pitch of some of the HTS
and Pico utterances up (towards children's voices) or down (deeper voices)
with sox, keeping their duration.
"""
import argparse
import lzma
import os
import random
import shutil
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import textnorm  # noqa: E402
from split import read_manifest  # noqa: E402

DATA = "/work/shared/data"
ESPEAK = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en"]
ESPEAK_VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5",
                   "+klatt", "+klatt2", "+croak", "+whisper"]
FLITE = ["kal16", "awb", "rms"]
HTS = ["nitech_us_bdl_arctic_hts", "nitech_us_clb_arctic_hts", "nitech_us_jmk_arctic_hts",
       "nitech_us_awb_arctic_hts", "nitech_us_rms_arctic_hts", "cmu_us_kal_com_hts"]
HELD_OUT = [("flite", "slt"), ("festival", "cmu_us_slt_arctic_hts"), ("hts", "cstr_us_ked_timit_hts"),
            ("espeak", "en-029")]
PICO_DIR = os.path.join(DATA, "voices", "svox-pico", "lang")
PICO = ["en-US", "de-DE", "it-IT"]
PICO_HELD_OUT = ("pico", "es-ES")
PICO_SPEAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pico", "speak.mjs")


def pitch_shift(path, cents, tempo):
    """Shifts the pitch of a WAV file in place (sox), changing its duration by 1 / tempo."""
    tmp = path + ".p.wav"
    subprocess.run(["sox", path, tmp, "pitch", str(cents), "tempo", "-s", "%.3f" % tempo, "rate", "16000"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    os.replace(tmp, path)


def sentences(lex, count, seed, skip=frozenset()):
    rng = random.Random(seed)
    picked = []
    for name in ("commonvoice_en.txt.xz", "voice_commands.txt.xz", "sgd.txt.xz", "ami.txt.xz"):
        with lzma.open(os.path.join(DATA, "text", name), "rt", encoding="utf-8", errors="replace") as f:
            lines = [l.strip() for l in f]
        rng.shuffle(lines)
        quota = {"commonvoice_en.txt.xz": 0.55, "voice_commands.txt.xz": 0.15, "sgd.txt.xz": 0.15,
                 "ami.txt.xz": 0.15}[name]
        n = 0
        for line in lines:
            words = textnorm.words_of(line)
            if not words:
                continue
            plain = [w for w in words if w not in textnorm.PUNCT_TOKEN]
            if not 3 <= len(plain) <= 18 or any(w not in lex for w in plain) or line in skip:
                continue
            picked.append(line)
            n += 1
            if n >= quota * count:
                break
    rng.shuffle(picked)
    return picked


def hts_voice_dir(work, voice):
    """A copy of festival's slt voice folder whose model is `voice`."""
    base = "/usr/share/festival/voices/us/cmu_us_slt_arctic_hts"
    d = os.path.join(work, "voices", voice)
    if not os.path.exists(d):
        shutil.copytree(base, d, symlinks=False)
        hts = os.path.join(d, "hts")
        target = [f for f in os.listdir(hts) if f.endswith(".htsvoice")][0]
        os.remove(os.path.join(hts, target))
        shutil.copy(os.path.join(DATA, "voices", voice + ".htsvoice"), os.path.join(hts, target))
    return d


def speak(job):
    kind, voice, text, path, rng_seed, work, pitch = job
    rng = random.Random(rng_seed)
    txt = path + ".txt"
    with open(txt, "w") as f:
        f.write(text + "\n")
    shift = None
    if pitch and kind in ("hts", "pico") and rng.random() < 0.6:
        # Up to 7 semitones up, 4 down; tempo 0.85-1.2.
        shift = (rng.choice([rng.randint(200, 700), rng.randint(-400, -150)]), rng.uniform(0.85, 1.2))
    if kind == "pico":
        cmd = ["node", PICO_SPEAK, PICO_DIR, voice]
        speaker = "pico-" + voice
    elif kind == "espeak":
        variant = rng.choice(ESPEAK_VARIANTS)
        cmd = ["espeak-ng", "-v", voice + variant, "-s", str(rng.randint(130, 200)), "-p", str(rng.randint(25, 75)),
               "-f", txt, "-w", path]
        speaker = "espeak-" + voice + variant
    elif kind == "flite":
        cmd = ["flite", "-voice", voice, "-f", txt, "-o", path,
               "--setf", "duration_stretch=%.2f" % rng.uniform(0.85, 1.2)]
        speaker = "flite-" + voice
    else:
        if kind == "hts":
            d = hts_voice_dir(work, voice)
            ev = ("(begin (set! voice-locations (cons (cons 'cmu_us_slt_arctic_hts \"%s/\") voice-locations)) "
                  "(load \"%s/festvox/cmu_us_slt_arctic_hts.scm\") (voice_cmu_us_slt_arctic_hts))" % (d, d))
        else:
            ev = "(voice_%s)" % voice
        cmd = ["text2wave", "-o", path, "-eval", ev, txt]
        speaker = "festival-" + voice
    try:
        if kind == "pico":
            subprocess.run(cmd, check=True, input="%s\t%s\n" % (path, text.replace("\t", " ")), text=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        else:
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        if shift:
            pitch_shift(path, *shift)
            speaker += "%+d" % shift[0]
        with wave.open(path) as w:
            seconds = w.getnframes() / w.getframerate()
    except Exception:
        return None
    os.remove(txt)
    if seconds < 0.6:
        return None
    return (path, seconds, speaker, text)


def spoken(job):
    """The manifest row of a job whose audio is already there, as speak() would give it."""
    kind, voice, text, path, rng_seed, _work, _pitch = job
    if not os.path.exists(path) or os.path.exists(path + ".txt"):
        return None
    speaker = {"flite": "flite-", "espeak": "espeak-", "pico": "pico-"}.get(kind, "festival-") + voice
    if kind == "espeak":
        speaker += random.Random(rng_seed).choice(ESPEAK_VARIANTS)
    with wave.open(path) as w:
        seconds = w.getnframes() / w.getframerate()
    return (path, seconds, speaker, text) if seconds >= 0.6 else None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("out")
    ap.add_argument("--train", type=int, default=3500)
    ap.add_argument("--test", type=int, default=160)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=7, help="sentence choice; another seed gives another set")
    ap.add_argument("--skip", action="append", default=[],
                    help="manifest whose sentences are left out (an earlier set's train and test)")
    ap.add_argument("--natural", action="store_true",
                    help="weight the HTS and flite voices up (they carry over to real voices better)")
    ap.add_argument("--pico", type=int, default=0, metavar="WEIGHT",
                    help="add the SVOX Pico voices with this weight per voice (0: none); the held-out Pico voice "
                    "then speaks every fifth test sentence")
    ap.add_argument("--pitch", action="store_true", help="pitch-shift some HTS and Pico utterances up or down")
    ap.add_argument("--manifest-only", action="store_true",
                    help="write the manifests of the files already spoken (after an interrupted run)")
    args = ap.parse_args()
    lex = textnorm.load_lexicon()
    os.makedirs(os.path.join(args.out, "wav"), exist_ok=True)
    skip = frozenset(row["transcript"] for manifest in args.skip for row in read_manifest(manifest))
    texts = sentences(lex, args.train + args.test, args.seed, skip)
    rng = random.Random(args.seed + 4)
    jobs = {"train": [], "test": []}
    espeak, flite, hts = (4, 10, 6) if args.natural else (9, 6, 1)
    train_voices = ([("espeak", v) for v in ESPEAK] * espeak + [("flite", v) for v in FLITE] * flite +
                    [("festival", "kal_diphone")] * 2 + [("hts", v) for v in HTS] * hts +
                    [("pico", v) for v in PICO] * args.pico)
    held_out = HELD_OUT + [PICO_HELD_OUT] if args.pico else HELD_OUT
    for i, text in enumerate(texts):
        split = "test" if i < args.test else "train"
        kind, voice = held_out[i % len(held_out)] if split == "test" else rng.choice(train_voices)
        path = os.path.join(args.out, "wav", "%s-%05d.wav" % (split, i))
        pitch = args.pitch and split == "train"  # held-out voices are heard as they are
        jobs[split].append((kind, voice, text, path, rng.randrange(1 << 30), args.out, pitch))
    for split, js in jobs.items():
        if args.manifest_only:
            rows = [r for r in map(spoken, js) if r]
        else:
            with ThreadPoolExecutor(args.jobs) as pool:
                rows = [r for r in pool.map(speak, js) if r]
        with open(os.path.join(args.out, split + ".tsv"), "w", encoding="utf-8") as f:
            f.write("path\tseconds\tspeaker\ttranscript\tset\n")
            for path, seconds, speaker, text in rows:
                f.write("%s\t%.3f\t%s\t%s\tsynthetic\n" % (path, seconds, speaker, text.replace("\t", " ")))
        print("%s: %d utterances, %.2f h" % (split, len(rows), sum(r[1] for r in rows) / 3600), file=sys.stderr)


if __name__ == "__main__":
    main()
