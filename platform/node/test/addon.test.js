'use strict';
// The native add-on itself: its nine functions, argument conversion, result
// objects and thrown errors.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..', '..');
const addonPath = process.env.QUILL_NODE_ADDON ?? path.join(repoRoot, 'build', 'nb_quill.node');
const addon = require(addonPath);
const modelPath = path.join(repoRoot, 'models', 'test-tones.quill');
const samplePath = path.join(repoRoot, 'samples', 'tones.wav');
const needsModel = engineReady() ? false : 'needs models/test-tones.quill, samples/tones.wav and an engine that loads them';

function engineReady() {
  if (!fs.existsSync(modelPath) || !fs.existsSync(samplePath)) return false;
  const { handle, status } = addon.init(modelPath, 'cpu:1', false, false);
  addon.delete(handle);
  addon.get_error_stack();
  return status === 0;
}

const OBJECT_IS_NULL = '3585072 00000064: Argument `object` is NULL.';

function errorStack() {
  return addon.get_error_stack();
}

function assertThrowsCode(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.code, code);
    if (message !== undefined) assert.equal(error.message, message);
    return true;
  });
}

test('exports exactly nine functions in order, not enumerable nor writable', () => {
  const names = Object.getOwnPropertyNames(addon);
  assert.deepEqual(names, [
    'init',
    'delete',
    'process',
    'process_file',
    'version',
    'sample_rate',
    'set_sdk',
    'get_error_stack',
    'list_hardware_devices',
  ]);
  for (const name of names) {
    const descriptor = Object.getOwnPropertyDescriptor(addon, name);
    assert.equal(typeof descriptor.value, 'function');
    assert.equal(descriptor.enumerable, false);
    assert.equal(descriptor.writable, false);
    assert.equal(descriptor.configurable, false);
  }
});

test('version, sample rate and devices need no engine', () => {
  assert.equal(addon.version(), '3.0.0');
  assert.equal(addon.sample_rate(), 16000);
  const devices = addon.list_hardware_devices();
  assert.deepEqual(Object.keys(devices), ['hardware_devices', 'status']);
  assert.equal(devices.status, 0);
  assert.match(devices.hardware_devices[0], /^cpu:\[0-\d+\] - CPU \(\d+ threads\)$/);
  assert.equal(addon.set_sdk('nodejs'), undefined);
  assertThrowsCode(() => addon.set_sdk(42), 'INVALID_ARGUMENT', 'Unable to get the sdk');
});

test('process refuses frames it cannot read safely', async (t) => {
  const table = [
    ['a Float32Array', [0n, new Float32Array(1024), 1024],
      "Invalid type of input pcm buffer. The input frame has to be 'Int16Array'"],
    ['a plain array', [0n, new Array(1024).fill(0), 1024], 'Unable to get the input frame'],
    ['a length mismatch', [0n, new Int16Array(512), 1024], 'Invalid frame length of 512. Expected 1024.'],
    ['a negative count', [0n, new Int16Array(512), -1], 'Invalid frame length of 512. Expected -1.'],
    ['a view at a byte offset', [0n, new Int16Array(new ArrayBuffer(4096), 2, 1024), 1024],
      'Invalid shape of input frame'],
    ['a Number handle', [1, new Int16Array(1024), 1024],
      'Unable to get the address of the instance of Quill properly'],
    ['a negative handle', [-1n, new Int16Array(1024), 1024],
      'Unable to get the address of the instance of Quill properly'],
    ['a handle beyond 64 bits', [1n << 64n, new Int16Array(1024), 1024],
      'Unable to get the address of the instance of Quill properly'],
    ['a missing sample count', [0n, new Int16Array(1024)], 'Unable to get the number of input samples'],
  ];
  for (const [name, args, message] of table) {
    await t.test(name, () => assertThrowsCode(() => addon.process(...args), 'INVALID_ARGUMENT', message));
  }
});

test('process with too few samples reports the engine minimum', () => {
  const result = addon.process(0n, new Int16Array(300), 300);
  assert.deepEqual(result, { transcript: '', status: 3, words: [] });
  // Object checks come first in the engine; with no engine the sample count is never reached.
  assert.deepEqual(errorStack(), { status: 0, message_stack: [OBJECT_IS_NULL] });
});

test('handles of no live engine are refused without touching memory', async (t) => {
  for (const handle of [0n, 1n, 0xdeadbeefn, 0xffffffffffffffffn]) {
    await t.test(`handle ${handle}`, () => {
      assert.deepEqual(addon.process(handle, new Int16Array(1024), 1024), { transcript: '', status: 3, words: [] });
      assert.deepEqual(errorStack(), { status: 0, message_stack: [OBJECT_IS_NULL] });
      assert.deepEqual(addon.process_file(handle, 'missing.wav'), { transcript: '', status: 3, words: [] });
      assert.deepEqual(errorStack(), { status: 0, message_stack: [OBJECT_IS_NULL] });
      assert.equal(addon.delete(handle), undefined);
    });
  }
});

test('a Number handle throws RUNTIME_ERROR in process_file and INVALID_ARGUMENT in delete', () => {
  const message = 'Unable to get the address of the instance of Quill properly';
  assertThrowsCode(() => addon.process_file(1, 'a.wav'), 'RUNTIME_ERROR', message);
  assertThrowsCode(() => addon.delete(1), 'INVALID_ARGUMENT', message);
  assertThrowsCode(() => addon.process_file(0n, 7), 'INVALID_ARGUMENT', 'Unable to get the path to the audio file');
  assertThrowsCode(() => addon.process_file(0n, 'a\0b.wav'), 'INVALID_ARGUMENT',
    'Unable to get the path to the audio file');
});

test('init converts its arguments in order', async (t) => {
  const table = [
    [[undefined, 'best', false, false], 'Unable to get the path to the model file'],
    [['m.quill', 3, false, false], 'Unable to get the device'],
    [['m.quill', 'best', 'yes', false], "Unable to get 'enable_automatic_punctuation'"],
    [['m.quill', 'best', false], "Unable to get 'enable_diarization'"],
    [['m\0.quill', 'best', false, false], 'Unable to get the path to the model file'],
  ];
  for (const [args, message] of table) {
    await t.test(message, () => assertThrowsCode(() => addon.init(...args), 'INVALID_ARGUMENT', message));
  }
});

test('get_error_stack twice: the second fetch finds nothing', () => {
  addon.process(0n, new Int16Array(512), 512);
  const first = errorStack();
  assert.deepEqual(Object.keys(first), ['status', 'message_stack']);
  assert.equal(first.status, 0);
  assert.deepEqual(errorStack(), { status: 6 });
});

test('a missing model file gives no handle and status 2', { skip: needsModel }, () => {
  const result = addon.init(path.join(repoRoot, 'models', 'no-such-model.quill'), 'best', false, false);
  assert.deepEqual(result, { handle: 0n, status: 2 });
  const stack = errorStack();
  assert.equal(stack.status, 0);
  assert.ok(stack.message_stack.some((m) => m.includes('no-such-model.quill')), stack.message_stack.join('\n'));
});

test('an invalid device string gives status 3', { skip: needsModel }, () => {
  assert.deepEqual(addon.init(modelPath, 'tpu', false, false), { handle: 0n, status: 3 });
  const stack = errorStack();
  assert.ok(stack.message_stack.some((m) => m.includes('tpu is not a valid device string')));
});

test('a live engine transcribes, and its handle is refused once deleted', { skip: needsModel }, () => {
  const { handle, status } = addon.init(modelPath, 'cpu:1', false, false);
  assert.equal(status, 0);
  assert.equal(typeof handle, 'bigint');
  assert.notEqual(handle, 0n);

  const wav = path.join(repoRoot, 'samples', 'tones.wav');
  const result = addon.process_file(handle, wav);
  assert.deepEqual(Object.keys(result), ['transcript', 'status', 'words']);
  assert.equal(result.status, 0, JSON.stringify(errorStack()));
  assert.deepEqual(result.words.map((w) => w.word), ['hello', 'world', 'quill', 'tone']);
  for (const word of result.words) {
    assert.deepEqual(Object.keys(word), ['word', 'startSec', 'endSec', 'confidence', 'speakerTag']);
    assert.equal(word.speakerTag, -1);
    assert.ok(word.startSec <= word.endSec);
    assert.ok(word.confidence >= 0 && word.confidence <= 1);
  }

  const silence = addon.process(handle, new Int16Array(16000), 16000);
  assert.equal(silence.status, 0);
  assert.deepEqual(addon.process(handle, new Int16Array(300), 300), { transcript: '', status: 3, words: [] });
  assert.deepEqual(errorStack().message_stack, [
    '3585072 00000065: Argument `num_samples` value `300` is less than the minimum acceptable value of `512`.',
  ]);

  addon.delete(handle);
  assert.deepEqual(addon.process(handle, new Int16Array(1024), 1024), { transcript: '', status: 3, words: [] });
  assert.deepEqual(errorStack().message_stack, [OBJECT_IS_NULL]);
  assert.deepEqual(addon.process_file(handle, wav).status, 3);
  addon.delete(handle); // a second delete of the same handle does nothing
});
