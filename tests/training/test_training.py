"""Checks of the training recipe's own arithmetic (training/): the speaker
variation of the features, training on utterances with nothing to say, the
telephone prompts' transcripts, the speech trimming of the joined set and
which voice speaks what in the neural-voice set.
Skipped where Debian's python3-torch is missing (the CI machine installs
only what the build needs)."""
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "training"))
import piper_synth  # noqa: E402
import prompts  # noqa: E402

try:
    import numpy as np
    import torch
    import train
    import qnet
    import gaps
    import speaker_export
    import speaker_train
    import speaker_transform
except ImportError:  # no numpy, torch or scipy: the build machines have none of them
    np = torch = None


class Fixed:
    """A random source whose uniform() gives the values queued for it."""

    def __init__(self, *values):
        self.values = list(values)

    def uniform(self, lo, hi):
        v = self.values.pop(0)
        assert lo <= v <= hi
        return v


@unittest.skipIf(torch is None, "needs python3-torch and python3-scipy")
class SpeakerVariation(unittest.TestCase):
    def peak_band(self, alpha):
        x = np.full((3, 80), -2000, dtype=np.int16)
        x[:, 20] = x[:, 60] = 3000  # band 20 in both hops
        y = train.speaker_variation(x, Fixed(alpha, 0.0, 0.0)).reshape(-1, 40)
        return int(np.argmax(y[0])), y

    def test_no_warp_tilt_or_gain_leaves_the_features_alone(self):
        x = np.random.default_rng(1).integers(-4000, 4000, (7, 80)).astype(np.int16)
        np.testing.assert_array_equal(train.speaker_variation(x, Fixed(1.0, 0.0, 0.0)), x)

    def test_a_shorter_vocal_tract_moves_energy_up_and_a_longer_one_down(self):
        for alpha, direction in ((1.15, 1), (0.85, -1)):
            band, y = self.peak_band(alpha)
            self.assertEqual(np.sign(band - 20), direction, alpha)
            self.assertEqual(y.shape, (6, 40))
            # Both hops of a block are warped alike.
            np.testing.assert_array_equal(y[0], y[1])

    def test_tilt_and_gain_in_q10_log_energy(self):
        x = np.zeros((2, 80), dtype=np.int16)
        tilted = train.speaker_variation(x, Fixed(1.0, 6.0, 0.0)).reshape(-1, 40)
        self.assertEqual((tilted[0, 0], tilted[0, 39]), (-614, 614))  # 6 dB = 614 in Q10 log10
        loud = train.speaker_variation(x, Fixed(1.0, 0.0, 8.0))
        self.assertTrue((loud == 819).all())
        top = np.full((2, 80), 32700, dtype=np.int16)
        self.assertTrue((train.speaker_variation(top, Fixed(1.0, 0.0, 8.0)) == 32767).all())


@unittest.skipIf(torch is None, "needs python3-torch")
class NothingToSay(unittest.TestCase):
    def test_an_utterance_without_targets_is_loaded_and_trains_to_finite_weights(self):
        with tempfile.TemporaryDirectory() as d:
            feats = np.random.default_rng(2).integers(-3000, 3000, (12, 80)).astype(np.int16)
            with open(os.path.join(d, "noise.bin"), "wb") as f:
                f.write(np.int32(12).tobytes() + feats.tobytes())
            with open(os.path.join(d, "noise.json"), "w") as f:
                json.dump([{"id": "n.wav", "variant": "orig", "speaker": "noise", "set": "gaps", "text": "",
                            "targets": []}], f)
            items = train.load_set(d, "noise")
        self.assertEqual(len(items), 1)
        torch.manual_seed(0)
        model = qnet.QNet(80, 8, 1, 43)
        offset, scale = np.zeros(40, np.int16), np.full(40, 1024, np.int16)
        x, lengths, targets, tl = train.to_tensors(items * 2, offset, scale, random.Random(0), 1.0, True)
        loss = train.batch_loss(model, x, lengths, targets, tl)
        loss.backward()
        self.assertTrue(torch.isfinite(loss))
        self.assertTrue(all(torch.isfinite(p.grad).all() for p in model.parameters()))


class PromptTranscripts(unittest.TestCase):
    def test_numbers_are_spelt_and_non_speech_prompts_dropped(self):
        cases = [
            ("Please press 1 to mute, or 2 to exit.", "Please press one to mute, or two to exit."),
            ("You have 42 messages.", "You have forty two messages."),
            ("Extension 305.", "Extension three zero five."),
            ("[ascending tones]", None),
            ("At the sound of the tone, the time will be exactly...", None),
            ("Press the # key.", None),
            ("You are the 3rd caller.", None),
            ("It costs $5.", None),
        ]
        for text, spelt in cases:
            self.assertEqual(prompts.spell(text), spelt, text)


class NeuralVoicePlan(unittest.TestCase):
    def test_the_held_out_voice_speaks_only_the_test_sentences_and_nothing_else_does(self):
        texts = ["sentence %d" % i for i in range(60)]
        jobs = piper_synth.plan(texts, 10, 30, "/out", random.Random(1))
        test = [j for j in jobs if j[0] == "test"]
        train = [j for j in jobs if j[0] == "train"]
        self.assertEqual({j[1] for j in test}, {piper_synth.HELD_OUT})
        self.assertEqual([j[6] for j in test], texts[:10])
        self.assertNotIn(piper_synth.HELD_OUT, {j[1] for j in train})
        self.assertFalse({j[6] for j in train} & set(texts[:10]))
        self.assertEqual(len(train), 50 + 30)
        self.assertEqual(len({j[2] for j in jobs}), len(jobs))  # one file each
        digits = [j[6].split() for j in train if not j[6].startswith("sentence")]
        self.assertEqual(len(digits), 30)
        self.assertTrue(all(w in piper_synth.DIGITS for d in digits for w in d))
        self.assertTrue(all(j[7] is None for j in test))  # held-out speech is heard as it is


@unittest.skipIf(torch is None, "needs python3-scipy")
class JoinedUtterances(unittest.TestCase):
    def test_trimming_keeps_the_speech_and_a_margin(self):
        rng = np.random.default_rng(3)
        speech = rng.standard_normal(16000) * 3000
        x = np.concatenate([rng.standard_normal(8000) * 5, speech, rng.standard_normal(8000) * 5])
        y = gaps.trimmed(x)
        self.assertLessEqual(abs(len(y) - 16000 - 7 * 320), 2 * 320)
        self.assertGreater(np.abs(y).max(), 1000)


@unittest.skipIf(torch is None, "needs python3-torch and python3-scipy")
class DataParallel(unittest.TestCase):
    def test_two_processes_take_the_step_one_process_takes_on_both_batches(self):
        """Four utterances: in one process a single batch, with --workers 2
        two batches of two, one per process, in one update; the weights after
        it must be the same."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "training", "train.py")
        rng = np.random.default_rng(4)
        lengths = [10, 10, 12, 12]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "t.bin"), "wb") as f:
                for n in lengths:
                    f.write(np.int32(n).tobytes() + rng.integers(-3000, 3000, (n, 80)).astype(np.int16).tobytes())
            with open(os.path.join(d, "t.json"), "w") as f:
                json.dump([{"id": "u%d.wav" % i, "variant": "orig", "speaker": "s", "set": "t", "text": "",
                            "targets": [int(k) for k in rng.integers(1, 43, 2 + i % 3)]} for i in range(len(lengths))], f)
            torch.manual_seed(0)
            torch.save({"model": qnet.QNet(80, 8, 1, 43).state_dict()}, os.path.join(d, "init.pt"))
            np.savez(os.path.join(d, "normaliser.npz"), offset=np.zeros(40, np.int16),
                     scale=np.full(40, 1024, np.int16))
            runs = {"one": ["--max-frames", "1000"], "two": ["--max-frames", "24", "--workers", "2"]}
            for name, extra in runs.items():
                out = subprocess.run([sys.executable, script, "--feats", d, "--train", "t", "--dev", "t",
                                      "--hidden", "8", "--layers", "1", "--epochs", "1", "--qat-epochs", "0",
                                      "--lr", "0.01", "--init", os.path.join(d, "init.pt"),
                                      "--out", os.path.join(d, name)] + extra,
                                     capture_output=True, text=True, timeout=100)
                self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("1 updates, 2 processes", out.stdout)
            one = torch.load(os.path.join(d, "one", "epoch00.pt"))["model"]
            two = torch.load(os.path.join(d, "two", "epoch00.pt"))["model"]
            start = torch.load(os.path.join(d, "init.pt"))["model"]
        for k in one:
            self.assertFalse(torch.equal(one[k], start[k]), k)
            torch.testing.assert_close(two[k], one[k], rtol=1e-4, atol=1e-6)


@unittest.skipIf(torch is None, "needs python3-torch and python3-scipy")
class SpeakerTransform(unittest.TestCase):
    """The speaker embeddings' linear transform and its folding into the network."""

    def voices(self, rng, n=40, per=60):
        """Voices apart along two axes, each voice's blocks scattered most
        along a third (what a channel or the loudness moves), in 6 values."""
        centres = np.zeros((n, 6))
        centres[:, 0], centres[:, 1] = rng.normal(0, 1.0, n), rng.normal(0, 0.6, n)
        x = np.repeat(centres, per, axis=0) + rng.normal(0, 0.1, (n * per, 6))
        x[:, 2] += rng.normal(0, 2.0, n * per)
        return x, np.repeat(np.arange(n), per)

    def test_wccn_whitens_and_lda_keeps_the_axes_that_tell_voices_apart(self):
        x, who = self.voices(np.random.default_rng(5))
        sw, _ = speaker_transform.scatter(x @ speaker_transform.fit(x, who, None, "wccn").T, who)
        np.testing.assert_allclose(sw, np.eye(6), atol=1e-6)
        lda = speaker_transform.fit(x, who, None, "lda", keep=2)
        self.assertEqual(lda.shape, (2, 6))
        rows = lda / np.linalg.norm(lda, axis=1, keepdims=True)
        self.assertGreater(np.abs(rows[:, :2]).sum(axis=1).min(), 0.95)   # no weight on the noisy axis
        self.assertLess(np.abs(rows[:, 2:]).max(), 0.05)

    def test_the_folded_section_computes_the_transformed_embeddings(self):
        """A network and a 6 -> 4 transform: the folded section's integer
        outputs, made unit length, are the transformed unit embeddings of the
        original section, up to the int8 rounding of the folded weights."""
        torch.manual_seed(2)
        rng = np.random.default_rng(2)
        net = qnet.QNet(80, 16, 1, 6)
        with torch.no_grad():
            net.b_out.uniform_(-0.5, 0.5)
            for p in net.parameters():
                p.copy_(torch.round(p * 128) / 128)
        offset, scale = np.zeros(40, np.int16), np.full(40, 1024, np.int16)
        thresholds = dict(zip(speaker_export.ORDER, (0.1, 0.6, 0.25, 0.5, 0.2)))
        t = rng.normal(0, 1.0, (4, 6))
        with tempfile.TemporaryDirectory() as d:
            before, after = os.path.join(d, "before"), os.path.join(d, "after")
            with open(before, "wb") as f:
                f.write(speaker_export.section_bytes(net, offset, scale, thresholds, np.ones(6, np.float32) / 6 ** 0.5))
            gain, blob = speaker_transform.fold(before, t, after, reference=np.ones(4) / 2)
            from speaker_from_section import read_section
            with open(before, "rb") as f:
                old = read_section(f.read())
            with open(after, "rb") as f:
                self.assertEqual(f.read(), blob)
            new = read_section(blob)
        self.assertEqual(new[3], old[3])                    # thresholds kept
        np.testing.assert_allclose(new[4], np.ones(4) / 2)  # the reference given
        feats = rng.integers(-3000, 3000, (50, 80)).astype(np.int16)

        def outputs(model):
            layers, output = model.int_params()
            return qnet.int_network(qnet.normalise(feats, offset, scale), layers, output).astype(np.float64)

        v, w = outputs(old[0]), outputs(new[0])
        self.assertLess(np.abs(w).max(), speaker_transform.OUTPUT_LIMIT * 1024)
        expect = speaker_transform.unit(speaker_transform.unit(v) @ t.T)
        cos = (speaker_transform.unit(w) * expect).sum(axis=1)
        self.assertGreater(cos.min(), 0.99)
        self.assertGreater(gain, 0.0)


@unittest.skipIf(torch is None, "needs python3-torch and python3-scipy")
class SpeakerPairs(unittest.TestCase):
    """The speaker training's pairs of one voice through two channels."""

    def test_a_partner_is_the_same_voice_through_another_channel(self):
        """Each voice has one stream per channel, its values telling voice and
        channel apart; every pair must join two pieces of one voice whose
        features come from two different channels, and a voice heard through
        one channel only gets no partner."""
        channels = ("clean", "tel", "noise")
        by_speaker = {}
        for v in range(4):
            heard = channels if v < 3 else ("clean",)
            by_speaker["v%d" % v] = [(np.full((300, 80), 100 * v + 10 * c, np.int16), np.zeros(300, bool), name)
                                     for c, name in enumerate(heard)]
        speakers = sorted(by_speaker)
        offset, scale = np.zeros(40, np.int16), np.full(40, 1024, np.int16)
        x, _q, block_spk, pieces, pairs = speaker_train.make_batch(
            by_speaker, speakers, 24, 32, offset, scale, random.Random(3), cross=1.0)
        self.assertEqual(x.shape[1], 24 + len(pairs))
        self.assertEqual(len(pairs), sum(1 for _b, _f, _e, k in pieces[:24] if k < 3))
        for a, b in pairs:
            (ca, _, _, ka), (cb, _, _, kb) = pieces[a], pieces[b]
            self.assertEqual(ka, kb)
            self.assertTrue((block_spk[:, cb] == kb).all())
            va, vb = float(x[0, ca, 0]) * 1024, float(x[0, cb, 0]) * 1024
            self.assertEqual(int(va) // 100, int(vb) // 100)       # one voice
            self.assertNotEqual(int(va) % 100, int(vb) % 100)      # two channels
        self.assertEqual(speaker_train.make_batch(by_speaker, speakers, 24, 32, offset, scale,
                                                  random.Random(3))[4], [])


if __name__ == "__main__":
    unittest.main()
