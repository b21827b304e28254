#!/work/venvs/teacher/bin/python
"""Transcribes a manifest of speech with a Whisper model, as a teacher.

    training/teacher_label.py MANIFEST.tsv OUT.tsv [--model openai/whisper-small]
                              [--threads 5] [--jobs 1] [--batch 8] [--limit N] [--score]

Whisper is a training and comparison tool only: nothing in the engine or in
the bundled model reads it. It needs the `transformers` client in a venv on
top of Debian's python3-torch (which is 1.13, so transformers 4.44 is the
newest that runs on it):

    /usr/bin/python3 -m venv --system-site-packages /work/venvs/teacher
    /work/venvs/teacher/bin/pip install "transformers>=4.40,<4.45"

The model is loaded by name from the Hugging Face hub (openai/whisper-small
by default; openai/whisper-base is about three times faster and worse).

Every file of MANIFEST (path relative to --data, the shared data folder,
or absolute; seconds; speaker) is decoded to 16 kHz mono with ffmpeg and
transcribed in English by greedy decoding (every clip must be at most 30 s).
OUT gets the columns

    path  seconds  speaker  transcript  avg_logprob  no_speech_prob  raw

with the absolute path, the transcript normalised as training/textnorm.py
normalises training transcripts (numbers spelt out first, with the rules of
the evaluation tool, since textnorm refuses digits; a few abbreviations
expanded), the mean log-probability of the generated tokens (end of text
included), the probability of the no-speech token at the start of the
transcript, and Whisper's own text. A clip whose text cannot be normalised
gets an empty transcript and keeps its raw text.

--score: MANIFEST has reference transcripts; also prints the word error rate
of the teacher against them (normalised as tools/quill-eval normalises,
which is what the engine's evaluation scores), per set and overall, with the
substitutions, deletions and insertions.

The work runs on --threads threads of one process by default; --jobs N
splits it over N processes, each with its own copy of the model (about
1.5 GB each for whisper-small). Finished clips are kept in OUT.partial, so
a stopped run picks up where it was.
"""
import argparse
import csv
import importlib.machinery
import json
import importlib.util
import multiprocessing as mp
import os
import re
import subprocess
import sys
import time

# No BLAS threads of its own besides torch's; set before torch starts.
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import textnorm  # noqa: E402

SAMPLE_RATE = 16000


def load_eval_tool():
    path = os.path.join(os.path.dirname(HERE), "tools", "quill-eval")
    loader = importlib.machinery.SourceFileLoader("quill_eval", path)
    module_origin = importlib.util.spec_from_loader("quill_eval", loader)
    module = importlib.util.module_from_spec(module_origin)
    loader.exec_module(module)
    return module


QE = load_eval_tool()

ABBREVIATIONS = [
    (r"\bmr\.", "mister"), (r"\bmrs\.", "missus"), (r"\bdr\.", "doctor"), (r"\bst\.", "saint"),
    (r"\bmessrs\.", "messieurs"), (r"&", " and "), (r"%", " percent"),
]
ORDINALS = {"1": "first", "2": "second", "3": "third", "4": "fourth", "5": "fifth", "6": "sixth",
            "7": "seventh", "8": "eighth", "9": "ninth", "10": "tenth", "11": "eleventh", "12": "twelfth",
            "13": "thirteenth", "20": "twentieth", "30": "thirtieth"}
NUMBER = re.compile(r"\$?\d(?:[\d,.]*\d)?(?:st|nd|rd|th)?\b")


def _spell_number(m):
    text = m.group(0)
    dollars = text.startswith("$")
    text = text.lstrip("$")
    suffix = re.search(r"(st|nd|rd|th)$", text)
    if suffix:
        num = text[:-2]
        if num in ORDINALS:
            return " " + ORDINALS[num] + " "
        words = QE.normalise(num)
        last = words[-1] if words else ""
        irregular = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth",
                     "nine": "ninth", "twelve": "twelfth"}
        if last in irregular:
            words[-1] = irregular[last]
        elif last.endswith("y"):
            words[-1] = last[:-1] + "ieth"
        elif last:
            words[-1] = last + "th"
        return " " + " ".join(words) + " "
    words = QE.normalise(text)
    if dollars:
        words.append("dollars")
    return " " + " ".join(words) + " "


def teacher_transcript(raw):
    """Whisper's text as a training transcript (textnorm words joined by spaces), or None."""
    text = raw.lower().replace("\u2019", "'")
    for pattern, repl in ABBREVIATIONS:
        text = re.sub(pattern, repl, text)
    text = NUMBER.sub(_spell_number, text)
    words = textnorm.words_of(text)
    if words is None:
        return None
    # Whisper sometimes puts a mark where nothing was said; a transcript never starts with one.
    while words and words[0] in textnorm.PUNCT.values():
        words.pop(0)
    return " ".join(words)


def read_manifest(path, data):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    for r in rows:
        r["path"] = os.path.normpath(os.path.join(data, r["path"]))
    return rows


def decode_audio(path):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ac", "1", "-ar", str(SAMPLE_RATE),
                          "-f", "f32le", "-"], check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(out, dtype=np.float32)


_STATE = {}


def _init(model_name, threads=1):
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    torch.set_num_threads(threads)
    torch.set_num_interop_threads(1)
    processor = WhisperProcessor.from_pretrained(model_name)
    model = WhisperForConditionalGeneration.from_pretrained(model_name).eval()
    tok = processor.tokenizer
    no_speech = None
    for name in ("<|nospeech|>", "<|nocaptions|>"):
        tid = tok.convert_tokens_to_ids(name)
        if tid is not None and tid != tok.unk_token_id:
            no_speech = tid
            break
    _STATE.update(torch=torch, processor=processor, model=model, no_speech=no_speech,
                  sot=tok.convert_tokens_to_ids("<|startoftranscript|>"), eos=tok.eos_token_id)


def _transcribe(batch):
    audio = [decode_audio(r["path"]) for r in batch]
    return [dict(r, **found) for r, found in zip(batch, recognise(audio))]


def recognise(audio):
    """Whisper's text, mean token log-probability, no-speech probability and
    per-word mean token log-probabilities of each 16 kHz float clip (the model
    loaded by _init)."""
    torch, processor, model = _STATE["torch"], _STATE["processor"], _STATE["model"]
    tok = processor.tokenizer
    feats = processor.feature_extractor(audio, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features
    with torch.no_grad():
        enc = model.model.encoder(feats).last_hidden_state
        sot = torch.full((len(audio), 1), _STATE["sot"], dtype=torch.long)
        dec = model.model.decoder(input_ids=sot, encoder_hidden_states=enc).last_hidden_state
        first = torch.softmax(model.proj_out(dec[:, -1]).float(), dim=-1)
        from transformers.modeling_outputs import BaseModelOutput
        gen = model.generate(encoder_outputs=BaseModelOutput(last_hidden_state=enc), language="en",
                             task="transcribe", return_dict_in_generate=True, output_scores=True,
                             max_new_tokens=220)
        trans = model.compute_transition_scores(gen.sequences, gen.scores, normalize_logits=True)
    out = []
    gen_len = trans.shape[1]
    seqs = gen.sequences[:, -gen_len:]
    for i in range(len(audio)):
        lps, ids = [], []
        for t in range(gen_len):
            tid = int(seqs[i, t])
            lps.append(float(trans[i, t]))
            if tid == _STATE["eos"]:
                break
            ids.append(tid)
        # Words as the tokens spell them: a token that starts with a space starts a word.
        words = []
        for tid, lp in zip(ids, lps):
            piece = tok.decode([tid], skip_special_tokens=True)
            if not piece:
                continue
            if not words or piece.startswith(" "):
                words.append([piece.strip(), [lp]])
            else:
                words[-1][0] += piece
                words[-1][1].append(lp)
        raw = tok.decode(ids, skip_special_tokens=True).strip()
        nsp = float(first[i, _STATE["no_speech"]]) if _STATE["no_speech"] is not None else float("nan")
        out.append(dict(raw=raw, avg_logprob=sum(lps) / max(1, len(lps)), no_speech_prob=nsp,
                        words=[(w, sum(l) / len(l)) for w, l in words if w]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("manifest")
    ap.add_argument("out")
    ap.add_argument("--model", default="openai/whisper-small")
    ap.add_argument("--data", default="/work/shared/data", help="folder of relative paths (default: %(default)s)")
    ap.add_argument("--jobs", type=int, default=1, help="processes (each holds its own copy of the model)")
    ap.add_argument("--threads", type=int, default=5, help="threads per process")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--limit", type=int, default=0, help="only the first N rows")
    ap.add_argument("--score", action="store_true", help="compare with the manifest's transcripts")
    args = ap.parse_args()

    rows = read_manifest(args.manifest, args.data)
    if args.limit:
        rows = rows[:args.limit]
    too_long = [r["path"] for r in rows if float(r.get("seconds") or 0) > 30]
    if too_long:
        sys.exit(f"teacher_label: {len(too_long)} clips are longer than 30 s, e.g. {too_long[0]}")
    # Finished clips go to OUT.partial as they come, so that a run that is
    # stopped (or loses a worker) resumes where it was.
    partial = args.out + ".partial"
    done_rows = {}
    if os.path.exists(partial):
        with open(partial, encoding="utf-8") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                done_rows[r["path"]] = r
    todo = [r for r in rows if r["path"] not in done_rows]
    batches = [todo[i:i + args.batch] for i in range(0, len(todo), args.batch)]
    t0 = time.time()
    count = len(rows) - len(todo)

    def keep(done, log):
        nonlocal count
        for r in done:
            r.pop("words", None)
            done_rows[r["path"]] = r
            log.write(json.dumps(r) + "\n")
        log.flush()
        count += len(done)
        print(f"\r{count}/{len(rows)} {time.time() - t0:.0f} s", end="", file=sys.stderr, flush=True)

    with open(partial, "a", encoding="utf-8") as log:
        if args.jobs <= 1:
            _init(args.model, args.threads)
            for batch in batches:
                keep(_transcribe(batch), log)
        else:
            with mp.get_context("spawn").Pool(args.jobs, initializer=_init, initargs=(args.model, args.threads)) as pool:
                for done in pool.imap_unordered(_transcribe, batches):
                    keep(done, log)
    print(file=sys.stderr)
    results = [done_rows[r["path"]] for r in rows]

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = args.out + ".tmp"
    refused = 0
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("path\tseconds\tspeaker\ttranscript\tavg_logprob\tno_speech_prob\traw\n")
        for r in results:
            tr = teacher_transcript(r["raw"])
            if tr is None:
                refused += 1
                tr = ""
            raw = re.sub(r"[\t\r\n]+", " ", r["raw"])
            f.write(f"{r['path']}\t{r.get('seconds', '')}\t{r.get('speaker', '')}\t{tr}\t"
                    f"{r['avg_logprob']:.4f}\t{r['no_speech_prob']:.4f}\t{raw}\n")
    os.replace(tmp, args.out)
    os.remove(partial)
    audio_s = sum(float(r.get("seconds") or 0) for r in rows)
    print(f"{len(results)} clips, {audio_s / 3600:.2f} h in {time.time() - t0:.0f} s; "
          f"{refused} transcripts refused by the normaliser", file=sys.stderr)

    if args.score:
        per = {}
        for r in results:
            ops = QE.align(QE.normalise(r.get("transcript", "")), QE.normalise(r["raw"]))
            c = QE.error_counts(ops)
            s, d, i = c["s"], c["d"], c["i"]
            n = len(QE.normalise(r.get("transcript", "")))
            for key in (r.get("set", "all"), "overall"):
                acc = per.setdefault(key, [0, 0, 0, 0, 0])
                acc[0] += n
                acc[1] += s
                acc[2] += d
                acc[3] += i
                acc[4] += 1
        print("set\tutterances\twords\tWER\tsub\tdel\tins")
        for key, (n, s, d, i, u) in per.items():
            print(f"{key}\t{u}\t{n}\t{(s + d + i) / max(1, n):.3f}\t{s}\t{d}\t{i}")


if __name__ == "__main__":
    main()
