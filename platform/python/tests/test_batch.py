import json
import os
import subprocess
import sys

from pathlib import Path

from conftest import PACKAGE_ROOT, REPO_ROOT, TONES_MODEL, TONES_TRANSCRIPT, TONES_WAV


def make_inputs(folder):
    """The tones sample in several containers and rates, and one broken file."""
    folder.mkdir()
    audio = [folder / "a.wav", folder / "b-44k-stereo.flac", folder / "c-8k.wav", folder / "d.ogg", folder / "sub" / "e.mp3"]
    (folder / "sub").mkdir()
    (folder / "a.wav").write_bytes(TONES_WAV.read_bytes())
    for target, options in [(audio[1], ["-r", "44100", "-c", "2"]), (audio[2], ["-r", "8000"]), (audio[3], [])]:
        subprocess.run(["sox", str(TONES_WAV), *options, str(target)], check=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(TONES_WAV), "-b:a", "64k", str(audio[4])], check=True)
    broken = folder / "broken.wav"
    broken.write_bytes(b"RIFF" + b"\xff" * 400)
    return audio, broken


def test_batch_on_two_workers_matches_the_command_line(tmp_path, quill_cli):
    audio, broken = make_inputs(tmp_path / "in")
    manifest = tmp_path / "more.txt"
    manifest.write_text(f"# the same file again, by a relative path\n{os.path.relpath(audio[0], tmp_path)}\n")
    output = tmp_path / "out.jsonl"
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    run = subprocess.run(
        [str(REPO_ROOT / "tools" / "quill-batch"), str(tmp_path / "in"), str(manifest),
         "-m", str(TONES_MODEL), "--workers", "2", "-o", str(output)],
        capture_output=True, text=True, timeout=240, env={**os.environ, "TMPDIR": str(scratch)},
    )
    assert run.returncode == 1, run.stderr  # one file failed
    assert "[7/7]" in run.stderr and "6 transcribed, 1 failed" in run.stderr
    assert "RuntimeWarning" not in run.stderr, run.stderr
    # Nothing is left in the temporary folder but Dask's own (empty) worker space.
    assert [p.name for p in scratch.iterdir() if p.name != "dask-worker-space"] == []

    records = [json.loads(line) for line in output.read_text().splitlines()]
    assert len(records) == 7
    by_file = {}
    for record in records:
        by_file.setdefault(record["file"], []).append(record)

    failure = by_file.pop(str(broken))[0]
    assert failure["error"]["status"] in ("INVALID_ARGUMENT", "IO_ERROR")
    assert failure["error"]["messages"], failure

    cli = subprocess.run(
        [quill_cli, "transcribe", "-q", "-f", "json", "-m", str(TONES_MODEL), *map(str, audio)],
        capture_output=True, text=True, check=True,
    )
    expected = {entry["file"]: entry for entry in json.loads(cli.stdout)}
    assert set(expected) == {str(a) for a in audio}
    for file, entry in expected.items():
        assert by_file[file][0] == entry, file
    repeated = by_file[str(tmp_path / os.path.relpath(audio[0], tmp_path))]
    assert repeated[0]["transcript"] == expected[str(audio[0])]["transcript"]


def test_failed_files_are_tried_twice(tmp_path, monkeypatch):
    """A file that fails once and then works is reported as done; one that
    keeps failing, or that takes its worker process down each time, is tried
    exactly twice and reported."""
    sys.path.insert(0, str(PACKAGE_ROOT))
    from nb_quill import batch

    attempts = tmp_path / "attempts"
    attempts.mkdir()
    monkeypatch.setenv("QUILL_TEST_ATTEMPTS", str(attempts))
    # The workers import the stand-in below from this folder.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(Path(__file__).parent), str(PACKAGE_ROOT)]))
    flaky = tmp_path / "flaky.wav"
    flaky.write_bytes(TONES_WAV.read_bytes())
    hopeless = tmp_path / "hopeless.wav"
    hopeless.write_bytes(b"x" * 100)
    deadly = tmp_path / "deadly.wav"
    deadly.write_bytes(TONES_WAV.read_bytes())
    monkeypatch.setattr(batch, "transcribe_on_worker", _flaky_transcribe)

    from io import StringIO

    out = StringIO()
    files = [str(deadly), str(flaky), str(hopeless)]
    done, failed = batch.run(files, out, model=str(TONES_MODEL), workers=1, progress=None)
    assert (done, failed) == (1, 2)
    assert sorted(p.name for p in attempts.iterdir()) == [
        "deadly.wav.1", "deadly.wav.2", "flaky.wav.1", "flaky.wav.2", "hopeless.wav.1", "hopeless.wav.2",
    ]
    records = {Path(r["file"]).name: r for r in map(json.loads, out.getvalue().splitlines())}
    assert records["flaky.wav"]["transcript"] == TONES_TRANSCRIPT
    assert records["hopeless.wav"]["error"]["status"] in ("INVALID_ARGUMENT", "IO_ERROR")
    assert records["deadly.wav"]["error"]["status"] == "KilledWorker"
    assert "worker process ended" in records["deadly.wav"]["error"]["message"]


def _flaky_transcribe(path, model, device, punctuation, diarization):
    """Stands in for the worker function: notes each attempt, fails the first
    attempt at flaky.wav, and otherwise transcribes for real."""
    from nb_quill import Quill, QuillIOError

    folder = Path(os.environ["QUILL_TEST_ATTEMPTS"])
    name = Path(path).name
    attempt = len(list(folder.glob(name + ".*"))) + 1
    (folder / f"{name}.{attempt}").touch()
    if name == "flaky.wav" and attempt == 1:
        raise QuillIOError(2, "a passing fault", ["first attempt"])
    if name == "deadly.wav":
        os._exit(70)  # as if the process were killed
    with Quill(model, device) as quill:
        return quill.transcribe(path).to_dict()
