'use strict';
// The JavaScript package: the Quill class and its errors.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const quill = require('..');
const { Quill, QuillError, QuillInvalidArgumentError, QuillInvalidStateError } = quill;

const repoRoot = path.resolve(__dirname, '..', '..', '..');
const modelPath = path.join(repoRoot, 'models', 'test-tones.quill');
const samplePath = path.join(repoRoot, 'samples', 'tones.wav');
const needsModel = engineReady() ? false : 'needs models/test-tones.quill, samples/tones.wav and an engine that loads them';

function engineReady() {
  if (!fs.existsSync(modelPath) || !fs.existsSync(samplePath)) return false;
  try {
    new Quill(modelPath, { device: 'cpu:1' }).release();
    return true;
  } catch {
    return false;
  }
}

// 16-bit PCM samples of a canonical WAV file, or null when it is not 16 kHz mono.
function readPcm16kMono(file) {
  const bytes = fs.readFileSync(file);
  let offset = 12;
  let format = null;
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString('ascii', offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ') {
      format = { channels: bytes.readUInt16LE(body + 2), rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!format || format.channels !== 1 || format.rate !== 16000 || format.bits !== 16) return null;
      const data = bytes.subarray(body, body + Math.min(size, bytes.length - body));
      const pcm = new Int16Array(data.length >> 1);
      for (let i = 0; i < pcm.length; i++) pcm[i] = data.readInt16LE(2 * i);
      return pcm;
    }
    offset = body + size + (size & 1);
  }
  return null;
}

test('static information needs no engine', () => {
  assert.equal(Quill.version, '3.0.0');
  assert.equal(Quill.sampleRate, 16000);
  const devices = Quill.listHardwareDevices();
  assert.ok(Array.isArray(devices) && devices.length >= 1);
  assert.match(devices[0], /^cpu:/);
});

test('errors carry the status, its name and the message stack', () => {
  const classes = [
    [1, 'QuillOutOfMemoryError', 'OUT_OF_MEMORY'],
    [2, 'QuillIOError', 'IO_ERROR'],
    [3, 'QuillInvalidArgumentError', 'INVALID_ARGUMENT'],
    [4, 'QuillStopIterationError', 'STOP_ITERATION'],
    [5, 'QuillKeyError', 'KEY_ERROR'],
    [6, 'QuillInvalidStateError', 'INVALID_STATE'],
    [7, 'QuillRuntimeError', 'RUNTIME_ERROR'],
  ];
  for (const [status, className, statusName] of classes) {
    const error = quill.errorForStatus(status, 'failed', ['first', 'second']);
    assert.ok(error instanceof quill[className]);
    assert.ok(error instanceof QuillError && error instanceof Error);
    assert.equal(error.name, className);
    assert.equal(error.status, status);
    assert.equal(error.statusName, statusName);
    assert.deepEqual(error.messageStack, ['first', 'second']);
    assert.equal(error.message, 'failed\n  [0] first\n  [1] second');
  }
});

test('the constructor checks its arguments before the engine sees them', async (t) => {
  const table = [
    ['a non-string model path', () => new Quill(42)],
    ['a non-string device', () => new Quill('m.quill', { device: 1 })],
    ['a non-boolean flag', () => new Quill('m.quill', { enableDiarization: 'yes' })],
    ['a model path with a NUL', () => new Quill('m\0.quill')],
  ];
  for (const [name, make] of table) {
    await t.test(name, () => assert.throws(make, QuillInvalidArgumentError));
  }
});

test('a failed creation throws with the engine messages', () => {
  assert.throws(
    () => new Quill(path.join(repoRoot, 'models', 'no-such-model.quill')),
    (error) => {
      assert.ok(error instanceof QuillError);
      assert.ok(error.status > 0);
      assert.ok(error.messageStack.length >= 1);
      assert.match(error.message, /no-such-model\.quill/);
      return true;
    },
  );
});

test('a missing model file is an IO error', { skip: needsModel }, () => {
  assert.throws(() => new Quill(path.join(repoRoot, 'models', 'no-such-model.quill')), quill.QuillIOError);
});

test('end to end: a file and its samples give the same transcript', { skip: needsModel }, () => {
  const engine = new Quill(modelPath, { device: 'cpu:1' });
  try {
    const fromFile = engine.processFile(samplePath);
    assert.deepEqual(Object.keys(fromFile), ['transcript', 'words', 'warnings']);
    assert.deepEqual(fromFile.warnings, []);
    assert.equal(fromFile.transcript, 'Hello world quill tone.');
    assert.deepEqual(fromFile.words.map((w) => w.word), ['hello', 'world', 'quill', 'tone']);
    let previousStart = 0;
    for (const word of fromFile.words) {
      assert.deepEqual(Object.keys(word), ['word', 'startSec', 'endSec', 'confidence', 'speakerTag']);
      assert.ok(word.startSec >= previousStart && word.endSec >= word.startSec);
      assert.equal(word.speakerTag, -1);
      previousStart = word.startSec;
    }

    const pcm = readPcm16kMono(samplePath);
    if (pcm) {
      const { transcript, words } = fromFile;
      assert.deepEqual(engine.process(pcm), { transcript, words });
      // A view into a larger buffer is copied by the package rather than refused.
      const padded = new Int16Array(pcm.length + 8);
      padded.set(pcm, 8);
      assert.deepEqual(engine.process(padded.subarray(8)), { transcript, words });
    }

    assert.throws(() => engine.process(new Int16Array(300)), (error) => {
      assert.ok(error instanceof QuillInvalidArgumentError);
      assert.match(error.messageStack[0], /num_samples/);
      return true;
    });
    assert.throws(() => engine.process(new Float32Array(1024)), QuillInvalidArgumentError);
    assert.throws(() => engine.processFile(path.join(repoRoot, 'samples', 'no-such.wav')), (error) => {
      assert.ok(error instanceof QuillError);
      // The reason in words ends the stack, and the message shows it.
      assert.match(error.messageStack.at(-1), /no-such\.wav` cannot be opened: no such file\.$/);
      assert.match(error.message, /cannot be opened: no such file/);
      return true;
    });

    // A file cut short: what it holds, and a warning that says so.
    const bytes = fs.readFileSync(samplePath);
    const cutPath = path.join(require('node:os').tmpdir(), `quill-cut-${process.pid}.wav`);
    fs.writeFileSync(cutPath, bytes.subarray(0, Math.floor(bytes.length * 0.6)));
    try {
      const cut = engine.processFile(cutPath);
      assert.equal(cut.warnings.length, 1);
      assert.match(cut.warnings[0], /ends early \(cut short\): the transcript covers its first [0-9.]+ seconds\.$/);
      assert.deepEqual(engine.processFile(samplePath).warnings, []);
    } finally {
      fs.unlinkSync(cutPath);
    }
  } finally {
    engine.release();
  }
  engine.release();
  assert.throws(() => engine.processFile(samplePath), QuillInvalidStateError);
});
