"""Speaks lines of text with a neural text-to-speech voice into 16 kHz mono WAV files.

    VENV/bin/python training/piper/speak.py VOICE.onnx < jobs.tsv

Runs in a virtual environment that has `piper-tts` (from PyPI) and reads a
voice downloaded from the model hub (rhasspy/piper-voices). Every input line
is "OUT.wav<TAB>length scale<TAB>noise scale<TAB>noise width<TAB>text"; for
every line it prints "OUT.wav<TAB>seconds" (seconds 0 when the voice gave
nothing). One thread per process: run several processes side by side.
"""
import io
import json
import subprocess
import sys
import wave

import onnxruntime
from piper import PiperConfig, PiperVoice, SynthesisConfig


def main():
    if len(sys.argv) != 2:
        print("usage: speak.py VOICE.onnx < jobs.tsv", file=sys.stderr)
        return 2
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    with open(sys.argv[1] + ".json", encoding="utf-8") as f:
        config = PiperConfig.from_dict(json.load(f))
    voice = PiperVoice(config=config, session=onnxruntime.InferenceSession(
        sys.argv[1], sess_options=options, providers=["CPUExecutionProvider"]))
    for line in sys.stdin:
        fields = line.rstrip("\n").split("\t", 4)
        if len(fields) != 5:
            continue
        out, length, noise, width, text = fields
        seconds = 0.0
        try:
            raw = io.BytesIO()
            with wave.open(raw, "wb") as w:
                voice.synthesize_wav(text, w, SynthesisConfig(length_scale=float(length), noise_scale=float(noise),
                                                              noise_w_scale=float(width)))
            subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", out],
                           input=raw.getvalue(), check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with wave.open(out) as w:
                seconds = w.getnframes() / w.getframerate()
        except Exception as e:  # one bad sentence must not end the batch
            print("speak.py: %s: %s" % (out, e), file=sys.stderr)
        print("%s\t%.3f" % (out, seconds), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
