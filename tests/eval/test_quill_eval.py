"""Checks of tools/quill-eval: its scoring on known cases, and a whole run on the tone model.

Run by CTest (tests/eval/CMakeLists.txt), which gives the built engine helper
in QUILL_EVAL_RUNNER; without it the whole-run cases are skipped.
"""
import array
import importlib.machinery
import importlib.util
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QUILL_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
TOOL = os.path.join(SOURCE, "tools", "quill-eval")
RUNNER = os.environ.get("QUILL_EVAL_RUNNER", "")
TONE_MODEL = os.path.join(SOURCE, "models", "test-tones.quill")
TONE_SAMPLE = os.path.join(SOURCE, "samples", "tones.wav")


def load_tool():
    sys.dont_write_bytecode = True  # no __pycache__ beside the script in the source tree
    loader = importlib.machinery.SourceFileLoader("quill_eval", TOOL)
    module_origin = importlib.util.spec_from_loader("quill_eval", loader)
    module = importlib.util.module_from_spec(module_origin)
    loader.exec_module(module)
    return module


qe = load_tool()


def normaliser_cases():
    """(text, words) of the case table that quill-model's normaliser
    (normalise_line, which the language model is estimated with) is tested
    against too: the two must agree word for word."""
    path = os.path.join(SOURCE, "tests", "fixtures", "text", "normaliser_cases.tsv")
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
    return [tuple(line.split("\t", 1)) for line in lines]


class Normalisation(unittest.TestCase):
    def test_table(self):
        cases = normaliser_cases()
        self.assertGreater(len(cases), 10)
        for text, words in cases:
            with self.subTest(text=text):
                self.assertEqual(" ".join(qe.normalise(text)), words)


class WordErrors(unittest.TestCase):
    # reference, hypothesis, substitutions, deletions, insertions
    CASES = [
        ("a b c", "a b c", 0, 0, 0),
        ("a b c", "a x c", 1, 0, 0),
        ("a b c", "a c", 0, 1, 0),
        ("a b c", "a b c d", 0, 0, 1),
        ("a b c d", "", 0, 4, 0),
        ("", "a b", 0, 0, 2),
        ("the cat sat", "cat sat on the mat", 0, 1, 3),
        ("a b c d e", "a x c e", 1, 1, 0),
        ("a b c", "z a b c", 0, 0, 1),
        ("what's the matter", "what is the matter", 1, 0, 1),
        ("x x x", "y", 1, 2, 0),
    ]

    def test_table(self):
        for ref, hyp, s, d, i in self.CASES:
            with self.subTest(ref=ref, hyp=hyp):
                r, h = ref.split(), hyp.split()
                ops = qe.align(r, h)
                c = qe.error_counts(ops)
                self.assertEqual((c["s"], c["d"], c["i"]), (s, d, i))
                # The alignment covers every word of both sides once, in order.
                self.assertEqual([k for _, k, _ in ops if k is not None], list(range(len(r))))
                self.assertEqual([k for _, _, k in ops if k is not None], list(range(len(h))))
                if r:
                    self.assertAlmostEqual(qe.wer(r, h), (s + d + i) / len(r))

    def test_scored_after_normalisation(self):
        self.assertEqual(qe.wer(qe.normalise("The office of marshal, 1905."),
                                qe.normalise("the office of Marshal nineteen oh five")), 0.0)

    def test_engine_words_judged_through_their_tokens(self):
        words = [{"word": w} for w in ("Twenty-one", "cats.", ",", "here")]
        ref, hyp, ops, right = qe.score_words("twenty one dogs here", words)
        self.assertEqual(hyp, ["twenty", "one", "cats", "here"])
        # A word is right when all its tokens match; a bare punctuation word is not judged.
        self.assertEqual(right, [True, False, None, True])


class Calibration(unittest.TestCase):
    def test_expected_calibration_error(self):
        pairs = [(0.95, True)] * 9 + [(0.95, False)] + [(0.05, False)] * 10 + [(1.0, True)] * 0
        c = qe.calibration(pairs)
        self.assertEqual(c["words"], 20)
        self.assertAlmostEqual(c["ece"], 0.05)
        self.assertEqual([b["count"] for b in c["bins"]], [10] + [0] * 8 + [10])

    def test_edges_fall_in_the_outer_bins(self):
        c = qe.calibration([(0.0, False), (1.0, True), (0.1, True)])
        self.assertEqual([b["count"] for b in c["bins"]], [1, 1] + [0] * 7 + [1])
        self.assertAlmostEqual(c["ece"], (0.0 + 0.0 + 0.9) / 3)

    def test_no_words(self):
        self.assertIsNone(qe.calibration([])["ece"])


class ConfidenceProbe(unittest.TestCase):
    def test_coefficients_found_and_replaced_in_the_tone_model(self):
        with open(TONE_MODEL, "rb") as f:
            model = f.read()
        self.assertEqual(qe.model_coefficients(model), [0.0, -2.0, -0.5, 3.0])
        probe = qe.probe_model(model, 2)
        self.assertEqual(len(probe), len(model))
        self.assertEqual(qe.model_coefficients(probe), [0.0, 0.0, 1 / 1024, 0.0])
        offset = qe.confidence_offset(model)
        self.assertEqual(probe[:offset] + probe[offset + 8:], model[:offset] + model[offset + 8:])

    def test_not_a_model(self):
        with self.assertRaises(ValueError):
            qe.confidence_offset(b"quill" + b"\0" * 40)


class SpeechSpan(unittest.TestCase):
    def test_tone_between_faint_noise(self):
        rate = qe.SAMPLE_RATE
        samples = array.array("h", [(-1) ** k * 2 for k in range(rate)])
        samples.extend(int(8000 * math.sin(2 * math.pi * 440 * k / rate)) for k in range(rate // 2))
        samples.extend((-1) ** k * 2 for k in range(rate // 2))
        begin, end = qe.speech_span(samples)
        self.assertLessEqual(abs(begin - rate), rate // 100)
        self.assertLessEqual(abs(end - 3 * rate // 2), rate // 100)

    def test_silence_has_no_speech(self):
        self.assertIsNone(qe.speech_span(array.array("h", [0]) * 8000))
        self.assertIsNone(qe.speech_span(array.array("h", [0]) * 10))


@unittest.skipUnless(RUNNER and os.access(RUNNER, os.X_OK), "QUILL_EVAL_RUNNER names no built quill-eval-run")
class WholeRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quill-eval-test-")
        self.addCleanup(self.dir.cleanup)

    def run_tool(self, rows, *extra, model=TONE_MODEL):
        manifest = os.path.join(self.dir.name, "manifest.tsv")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write("path\tseconds\ttranscript\tset\n")
            for path, transcript, set_name in rows:
                f.write(f"{path}\t\t{transcript}\t{set_name}\n")
        report = os.path.join(self.dir.name, "report.json")
        proc = subprocess.run([sys.executable, TOOL, manifest, "--model", model, "--runner", RUNNER,
                               "--json", report, "--quiet", *extra], capture_output=True, text=True)
        data = None
        if os.path.exists(report):
            with open(report, encoding="utf-8") as f:
                data = json.load(f)
        return proc, data

    def test_tone_sample_scores_and_times(self):
        words = os.path.join(self.dir.name, "words.tsv")
        proc, data = self.run_tool([(TONE_SAMPLE, "Hello world, quill tone.", "tones")], "--max-wer", "0",
                                   "--timing-groups", "2", "--confidences", words, "--confidence-features")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        overall = data["sets"]["overall"]
        self.assertEqual((overall["wer"], overall["reference_words"]), (0.0, 4))
        self.assertAlmostEqual(overall["audio_seconds"], 2.56, places=2)
        self.assertGreater(overall["cpu_seconds"], 0.0)
        # One utterance, repeated three times in one concatenation.
        timing = data["timing"]
        self.assertEqual((timing["segments"], timing["segments_with_words"]), (3, 3))
        self.assertLess(timing["mean_abs_error_ms"], 80.0)
        with open(words, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0].split("\t"), ["path", "word", "start", "end", "confidence", "correct",
                                                "token_count", "acoustic_per_token", "graph"])
        rows = [line.split("\t") for line in lines[1:]]
        self.assertEqual([r[1] for r in rows], ["hello", "world", "quill", "tone"])
        self.assertEqual([r[5] for r in rows], ["1"] * 4)
        # Every word of the tone model is two tones, and the features give back the engine's confidences.
        self.assertEqual([float(r[6]) for r in rows], [2.0] * 4)
        self.assertEqual(data["calibration"]["words"], 4)
        features = data["confidence_features"]
        self.assertEqual(features["words_out_of_reach"], 0)
        self.assertLess(features["max_logit_error_of_reconstruction"], 1e-3)

    def test_bound_exceeded(self):
        proc, data = self.run_tool([(TONE_SAMPLE, "hello word quill", "tones")], "--max-wer", "0.5",
                                   "--timing-groups", "0")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertAlmostEqual(data["sets"]["overall"]["wer"], 2 / 3)
        self.assertIn("above the bound", proc.stderr)

    def test_unreadable_file_counts_as_deletions_and_fails(self):
        bad = os.path.join(self.dir.name, "not-audio.wav")
        with open(bad, "wb") as f:
            f.write(b"RIFF\x10\x00\x00\x00WAVEjunkjunk")
        proc, data = self.run_tool([(TONE_SAMPLE, "hello world quill tone", "tones"), (bad, "two words", "bad")],
                                   "--timing-groups", "0")
        self.assertEqual(proc.returncode, 4, proc.stderr)
        self.assertEqual(data["sets"]["bad"]["deletions"], 2)
        self.assertEqual(data["sets"]["overall"]["failed"], 1)
        self.assertAlmostEqual(data["sets"]["overall"]["wer"], 2 / 6)

    def test_missing_model(self):
        missing = os.path.join(self.dir.name, "absent.quill")
        proc, _ = self.run_tool([(TONE_SAMPLE, "x", "tones")], "--skip-missing-model", model=missing)
        self.assertEqual(proc.returncode, 77)
        proc, _ = self.run_tool([(TONE_SAMPLE, "x", "tones")], model=missing)
        self.assertEqual(proc.returncode, 2)


if __name__ == "__main__":
    unittest.main()
