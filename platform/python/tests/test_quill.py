import array
import json
import os
import pickle
import shutil
import subprocess
import sys
import threading

import pytest

import nb_quill
from nb_quill import Quill, QuillError, QuillInvalidArgumentError, QuillInvalidStateError, QuillIOError

from conftest import PACKAGE_ROOT, TONES_MODEL, TONES_TRANSCRIPT, TONES_WAV


@pytest.fixture(scope="module")
def engine():
    with Quill(TONES_MODEL, "cpu") as quill:
        yield quill


def test_library_facts():
    assert nb_quill.version() == "3.0.0"
    assert nb_quill.sample_rate() == 16000
    assert nb_quill.list_hardware_devices()[-1].startswith("cpu:")


@pytest.mark.parametrize("kind", ["path", "str", "bytes", "array", "memoryview"])
def test_transcribes_files_and_pcm(engine, tones_pcm, kind):
    samples = array.array("h")
    samples.frombytes(tones_pcm)
    given = {
        "path": TONES_WAV,
        "str": str(TONES_WAV),
        "bytes": tones_pcm,
        "array": samples,
        "memoryview": memoryview(samples),
    }[kind]
    result = engine.transcribe(given)
    assert result.transcript == TONES_TRANSCRIPT
    assert [w.word for w in result.words] == ["hello", "world", "quill", "tone"]
    assert result.words[0].start == pytest.approx(0.288, abs=1e-6)
    for word in result.words:
        assert 0 < word.confidence <= 1 and word.end > word.start and word.speaker is None


def test_matches_the_command_line_json(engine, quill_cli):
    cli = subprocess.run(
        [quill_cli, "transcribe", "-q", "-f", "json", "-m", str(TONES_MODEL), str(TONES_WAV)],
        check=True, capture_output=True, text=True,
    )
    assert engine.transcribe(TONES_WAV).to_dict(file=str(TONES_WAV)) == json.loads(cli.stdout)


def test_model_name_and_version_from_the_label(tmp_path):
    from nb_quill import _label

    labelled = TONES_MODEL.read_bytes()
    assert _label.parse(labelled) == {"name": "test-tones", "version": "1.0"}
    size = 20 + len("name=test-tones\nversion=1.0\n")
    bare, trailer = labelled[:-size], labelled[-size:]
    assert _label.parse(bare) is None
    (tmp_path / "bare.quill").write_bytes(bare)
    (tmp_path / "broken.quill").write_bytes(bare + trailer[:-1])
    for name, expected in [("bare.quill", ("bare", None)), ("broken.quill", ("broken", None))]:
        with Quill(tmp_path / name, "cpu:1") as quill:
            model = quill.transcribe(TONES_WAV).to_dict()["model"]
            assert (model["name"], model["version"]) == expected
    # Untrusted trailers that do not check out are no label.
    for tail in [
        trailer.replace(b"1.0", b"1\t0"),  # a control character
        trailer.replace(b"1.0", b"\xc3\x28\x30"),  # not UTF-8
        trailer[:-12] + (4097).to_bytes(4, "little") + trailer[-8:],  # past the limit
        trailer[:-12] + (size).to_bytes(4, "little") + trailer[-8:],  # past the start
        trailer.replace(b"name=", b"name "),
    ]:
        assert _label.parse(bare + tail) is None, tail


def test_punctuation_off():
    with Quill(TONES_MODEL, punctuation=False) as quill:
        assert quill.transcribe(TONES_WAV).transcript == "Hello world quill tone"


@pytest.mark.parametrize(
    "call, error_class, status, message",
    [
        (lambda q: q.transcribe(b"\0\0" * 300), QuillInvalidArgumentError, 3, "Argument `num_samples` value `300`"),
        (lambda q: q.transcribe("/no/such/file.wav"), QuillIOError, 2, "0000012C"),
        (lambda q: q.transcribe(b"\0" * 1025), QuillInvalidArgumentError, 3, None),
        (lambda q: q.transcribe(array.array("f", [0.0] * 1024)), QuillInvalidArgumentError, 3, None),
        (lambda q: q.transcribe(12), QuillInvalidArgumentError, 3, None),
    ],
)
def test_transcription_errors(engine, call, error_class, status, message):
    with pytest.raises(error_class) as raised:
        call(engine)
    assert raised.value.status == status
    if message:
        assert any(message in m for m in raised.value.message_stack), raised.value.message_stack
    # The engine is still usable after a failure.
    assert engine.transcribe(TONES_WAV).transcript == TONES_TRANSCRIPT


def test_creation_errors_carry_the_engine_messages():
    with pytest.raises(QuillInvalidArgumentError) as raised:
        Quill(TONES_MODEL, "tpu")
    assert raised.value.status_name == "INVALID_ARGUMENT"
    assert raised.value.message_stack[0].endswith("tpu is not a valid device string")
    assert "tpu is not a valid device string" in str(raised.value)
    with pytest.raises(QuillIOError) as raised:
        Quill("/no/such/model.quill")
    assert raised.value.status == 2 and isinstance(raised.value, OSError)


def test_errors_survive_pickling():
    error = nb_quill.errors.error_for_status(2, "Failed", ["one", "two"])
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is QuillIOError and copy.status == 2 and copy.message_stack == ["one", "two"]


def test_closed_engine_raises():
    quill = Quill(TONES_MODEL)
    quill.close()
    quill.close()
    with pytest.raises(QuillInvalidStateError):
        quill.transcribe(TONES_WAV)


def test_one_engine_shared_by_threads(engine):
    results = []

    def work():
        for _ in range(5):
            results.append(engine.transcribe(TONES_WAV).transcript)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [TONES_TRANSCRIPT] * 20


def run_python(code, **env):
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True,
        env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT), **env},
    )


def test_library_named_by_the_environment(tmp_path):
    missing = tmp_path / "libnb_quill.so"
    result = run_python("import nb_quill; nb_quill.version()", QUILL_LIBRARY=str(missing))
    assert result.returncode != 0
    assert f"looked for {missing}" in result.stderr and "QUILL_LIBRARY" in result.stderr


def test_the_wheel_installs_and_runs(tmp_path):
    build = subprocess.run(
        [str(PACKAGE_ROOT.parent.parent / "scripts" / "build-python-wheel"), str(tmp_path / "dist")],
        capture_output=True, text=True,
    )
    assert build.returncode == 0, build.stderr
    wheel = next((tmp_path / "dist").glob("nb_quill-3.0.0-py3-none-any.whl"))
    import zipfile

    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path / "site")
        metadata = archive.read("nb_quill-3.0.0.dist-info/METADATA").decode()
    assert "License: Apache-2.0" in metadata
    # Installed with the library copied beside it, the package finds it there.
    library = os.environ.get("QUILL_LIBRARY") or str(PACKAGE_ROOT.parent.parent / "build" / "libnb_quill.so")
    shutil.copy(library, tmp_path / "site" / "nb_quill" / "libnb_quill.so")
    env = {k: v for k, v in os.environ.items() if k != "QUILL_LIBRARY"}
    result = subprocess.run(
        [sys.executable, "-c", f"import nb_quill; print(nb_quill.__file__); print(nb_quill.Quill({str(TONES_MODEL)!r}).transcribe({str(TONES_WAV)!r}).transcript)"],
        capture_output=True, text=True, cwd=tmp_path, env={**env, "PYTHONPATH": str(tmp_path / "site")},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(tmp_path / "site" / "nb_quill" / "__init__.py"), TONES_TRANSCRIPT]


def test_speakers_with_diarization():
    from conftest import REPO_ROOT

    with Quill(REPO_ROOT / "models" / "en-us.quill", "cpu", diarization=True) as quill:
        words = quill.transcribe(REPO_ROOT / "samples" / "speech.opus").words
    assert len(words) > 5
    assert all(isinstance(w.speaker, int) and w.speaker >= 0 for w in words)
