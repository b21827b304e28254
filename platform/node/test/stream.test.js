'use strict';
// Live transcription: the stretch logic on the shared cases, and QuillStream,
// the Writable that runs it on a worker thread.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Quill, QuillStream, QuillIOError, QuillInvalidArgumentError } = require('..');
const { StreamTranscriber } = require('../lib/stream-core');
const { Resampler } = require('../lib/resampler');
const { buildAudio, loadCases, noise, repoRoot } = require('./stream-fixtures');

const table = loadCases();
const modelPath = path.join(repoRoot, table.model);
const needsModel = engineReady() ? false : 'needs the tone model, samples/tones.wav and an engine that loads them';

function engineReady() {
  if (!fs.existsSync(modelPath) || !fs.existsSync(path.join(repoRoot, 'samples', 'tones.wav'))) return false;
  try {
    new Quill(modelPath, { device: 'cpu:1' }).release();
    return true;
  } catch {
    return false;
  }
}

function runCore(quill, audio, options, chunk) {
  const finals = [];
  const partials = [];
  let ended = null;
  const transcriber = new StreamTranscriber((pcm) => quill.process(pcm), options, {
    partial: (event) => partials.push(event),
    final: (event) => finals.push(event),
    end: (event) => (ended = event),
  });
  for (let i = 0; i < audio.length; i += chunk) transcriber.write(audio.subarray(i, i + chunk), true);
  transcriber.end();
  return { finals, partials, ended };
}

test('the shared cases give their finals at every chunk size, each word once', { skip: needsModel }, () => {
  const quill = new Quill(modelPath, { device: 'cpu:1' });
  try {
    for (const testCase of table.cases) {
      const audio = buildAudio(testCase);
      const whole = quill.process(audio).words.map((w) => w.word);
      for (const chunk of table.chunk_samples) {
        const label = `${testCase.name}, chunks of ${chunk}`;
        const { finals, partials, ended } = runCore(quill, audio, testCase.options, chunk);
        assert.deepEqual(finals.map((f) => f.text), testCase.finals, label);
        assert.deepEqual(finals.flatMap((f) => f.words.map((w) => w.word)), whole, label);
        assert.equal(ended.durationSec, audio.length / 16000, label);
        // Stream times: increasing, and every word inside its final's stretch.
        let previousEnd = -1;
        for (const final of finals) {
          for (const word of final.words) {
            assert.ok(word.startSec >= previousEnd - 0.05 && word.endSec >= word.startSec, label);
            assert.ok(word.startSec >= final.startSec - 0.05 && word.confidence > 0 && word.confidence <= 1, label);
            previousEnd = word.endSec;
          }
        }
        if (testCase.cut_inside_word) {
          const wholeWords = quill.process(audio).words;
          const inside = finals.slice(0, -1).some((f) => wholeWords.some((w) => f.endSec > w.startSec + 0.03 && f.endSec < w.endSec - 0.03));
          assert.ok(inside, `${label}: no cut inside a word`);
        }
        // Partials while speech goes on, at least three per second of it, none in noise alone.
        if (chunk === 160) {
          const spoken = finals.reduce((sum, f) => sum + (f.endSec - f.startSec), 0);
          assert.ok(partials.length >= Math.floor(3 * spoken) - finals.length, `${label}: ${partials.length} partials`);
        }
      }
    }
  } finally {
    quill.release();
  }
});

test('a stretch after a finished sentence starts with a capital', { skip: needsModel }, () => {
  // A transcription that hears the words before its stretch may run their
  // sentence on into it: the final after one that ended a sentence still
  // starts a new one; with no full stop before it, the text is left alone.
  const quill = new Quill(modelPath, { device: 'cpu:1' });
  try {
    const audio = buildAudio(table.cases[0]);
    for (const punctuated of [true, false]) {
      const finals = [];
      const transcriber = new StreamTranscriber(
        (pcm) => {
          const result = quill.process(pcm);
          const transcript = result.transcript.toLowerCase();
          return { ...result, transcript: punctuated ? transcript : transcript.replaceAll('.', '') };
        },
        {},
        { final: (event) => finals.push(event.text) },
      );
      transcriber.write(audio, false);
      transcriber.end();
      const expected = punctuated
        ? ['hello world quill tone.', 'Hello world quill tone.']
        : ['hello world quill tone', 'hello world quill tone'];
      assert.deepEqual(finals, expected, punctuated ? 'punctuated' : 'plain');
    }
  } finally {
    quill.release();
  }
});

test('finals hear the seconds before their stretch, from the block grid', () => {
  // A recogniser that finds where in the stream its audio begins (the faint
  // noise is unique over 8 samples) and hears a word in each loud burst whose
  // middle it holds. Two words 6.5 s apart: the second final hears the first
  // again, as context, and gives only its own.
  const audio = noise(12 * 16000, 20, 3);
  const bursts = [
    { word: 'one', from: 40000, to: 56000 },
    { word: 'two', from: 160000, to: 176000 },
  ];
  for (const { from, to } of bursts) for (let i = from; i < to; i++) audio[i] += i & 16 ? 6000 : -6000;
  const key = (pcm, at) => Array.from(pcm.subarray(at, at + 8)).join(',');
  const begins = new Map();
  for (let i = 0; i + 8 <= audio.length; i++) begins.set(key(audio, i), i);
  assert.equal(begins.size, audio.length - 7);

  for (const partials of [false, true]) {
    const calls = [];
    const finals = [];
    const transcriber = new StreamTranscriber(
      (pcm) => {
        const begin = begins.get(key(pcm, 0));
        const end = begin + pcm.length;
        calls.push(begin);
        const words = [];
        for (const b of bursts) {
          const middle = Math.floor((b.from + b.to) / 2);
          if (middle < begin || middle >= end) continue;
          const startSec = (Math.max(b.from, begin) - begin) / 16000;
          words.push({ word: b.word, startSec, endSec: (Math.min(b.to, end) - begin) / 16000, confidence: 0.9, speakerTag: -1 });
        }
        return { transcript: words.map((w) => w.word).join(' '), words };
      },
      {},
      { final: (event) => finals.push({ ...event, call: calls.length - 1 }) },
    );
    for (let at = 0; at < audio.length; at += 160) transcriber.write(audio.subarray(at, at + 160), partials);
    transcriber.end();

    assert.deepEqual(
      finals.map((f) => f.words.map((w) => [w.word, w.startSec, w.endSec])),
      bursts.map((b) => [[b.word, b.from / 16000, b.to / 16000]]),
    );
    assert.ok(calls.every((begin) => begin % 512 === 0), `calls from ${calls}`);
    const stretch = Math.round(finals[1].startSec * 16000);
    assert.equal(calls[finals[1].call], Math.floor((stretch - 8 * 16000) / 512) * 512);
    assert.ok(calls[finals[1].call] < bursts[0].from);
  }
});

test('stream options are checked', () => {
  const bad = [{ minPauseSec: 0.01 }, { maxStretchSec: 1 }, { maxStretchSec: 601 }, { partialIntervalSec: -1 }, { minPauseSec: NaN }];
  for (const options of bad) {
    assert.throws(() => new StreamTranscriber(() => null, options, {}), RangeError, JSON.stringify(options));
    assert.throws(() => new QuillStream(modelPath, options), QuillInvalidArgumentError, JSON.stringify(options));
  }
  assert.throws(() => new QuillStream(modelPath, { sampleRate: 11025 }), QuillInvalidArgumentError);
  assert.throws(() => new QuillStream(modelPath, { enableDiarization: true }), /Diarization/);
  assert.throws(() => new QuillStream(modelPath, { minPause: 1 }), /Unknown option minPause/);
  assert.throws(() => new QuillStream(42), QuillInvalidArgumentError);
});

// Writes `audio` as little-endian bytes in chunks of `bytes` (odd sizes split samples).
function writeAll(stream, audio, bytes) {
  const data = Buffer.from(audio.buffer, audio.byteOffset, audio.byteLength);
  for (let i = 0; i < data.length; i += bytes) stream.write(data.subarray(i, i + bytes));
  stream.end();
}

function collect(stream) {
  return new Promise((resolve, reject) => {
    const events = [];
    for (const name of ['ready', 'partial', 'final', 'end']) stream.on(name, (event) => events.push([name, event]));
    stream.on('error', reject);
    stream.on('close', () => resolve(events));
  });
}

test('QuillStream gives the same finals, then end, whatever the chunks', { skip: needsModel }, async () => {
  const testCase = table.cases.find((c) => c.name === 'cut_in_mid_word');
  const audio = buildAudio(testCase);
  for (const bytes of [321, 32000]) {
    const stream = new QuillStream(modelPath, { device: 'cpu:1', ...testCase.options });
    const done = collect(stream);
    writeAll(stream, audio, bytes);
    const events = await done;
    const names = events.map(([name]) => name);
    assert.equal(names[0], 'ready');
    assert.equal(names.at(-1), 'end');
    assert.deepEqual(events.filter(([name]) => name === 'final').map(([, e]) => e.text), testCase.finals, `${bytes} bytes`);
  }
});

test('QuillStream does not block the event loop while it transcribes', { skip: needsModel }, async () => {
  const testCase = table.cases.find((c) => c.name === 'no_pauses');
  const audio = buildAudio(testCase);
  const stream = new QuillStream(modelPath, { device: 'cpu:1' });
  const done = collect(stream);
  let ticks = 0;
  const timer = setInterval(() => ticks++, 1);
  for (let i = 0; i < 20; i++) stream.write(audio);
  stream.end();
  const events = await done;
  clearInterval(timer);
  assert.equal(events.filter(([name]) => name === 'final').length >= 1, true);
  // The main thread kept turning while the worker transcribed 2 minutes of audio.
  assert.ok(ticks >= 1, `${ticks} timer ticks`);
});

test('QuillStream reports a model it cannot load and a bad chunk as errors', { skip: needsModel }, async () => {
  const missing = new QuillStream(path.join(repoRoot, 'no-such-model.quill'), { device: 'cpu:1' });
  const error = await new Promise((resolve) => missing.on('error', resolve));
  assert.ok(error instanceof QuillIOError);
  assert.ok(error.messageStack.length >= 1);

  const stream = new QuillStream(modelPath, { device: 'cpu:1' });
  const closed = new Promise((resolve) => stream.on('close', resolve));
  const rejected = new Promise((resolve) => stream.on('error', resolve));
  stream.write('text is not PCM');
  assert.ok((await rejected) instanceof QuillInvalidArgumentError);
  await closed;
});

test('QuillStream destroyed mid-stream stops without a final', { skip: needsModel }, async () => {
  const audio = buildAudio(table.cases[0]);
  const stream = new QuillStream(modelPath, { device: 'cpu:1' });
  const finals = [];
  stream.on('final', (event) => finals.push(event));
  const closed = new Promise((resolve) => stream.on('close', resolve));
  stream.write(audio.subarray(0, 16000));
  await new Promise((resolve) => stream.once('ready', resolve));
  stream.destroy();
  await closed;
  assert.deepEqual(finals, []);
});

test('the resampler keeps a tone and the length', () => {
  for (const rate of [8000, 22050, 44100, 48000]) {
    const input = Int16Array.from({ length: rate }, (_, i) => Math.round(10000 * Math.sin((2 * Math.PI * 440 * i) / rate)));
    const resampler = new Resampler(rate);
    const parts = [];
    for (let i = 0; i < input.length; i += 1000) parts.push(resampler.push(input.subarray(i, i + 1000)));
    parts.push(resampler.flush());
    const out = Int16Array.from(parts.flatMap((part) => Array.from(part)));
    assert.equal(out.length, 16000, `${rate}`);
    let worst = 0;
    for (let i = 100; i + 100 < out.length; i++) {
      worst = Math.max(worst, Math.abs(out[i] - 10000 * Math.sin((2 * Math.PI * 440 * i) / 16000)));
    }
    assert.ok(worst < 150, `${rate}: off by ${worst}`);
  }
});

test('QuillStream converts another sample rate', { skip: needsModel }, async () => {
  const testCase = table.cases.find((c) => c.name === 'pauses');
  const audio = buildAudio(testCase);
  const tripled = new Int16Array(audio.length * 3);
  for (let i = 0; i < tripled.length; i++) tripled[i] = audio[Math.floor(i / 3)];
  const stream = new QuillStream(modelPath, { device: 'cpu:1', sampleRate: 48000 });
  const done = collect(stream);
  writeAll(stream, tripled, 9600);
  const events = await done;
  assert.deepEqual(events.filter(([name]) => name === 'final').map(([, e]) => e.text), testCase.finals);
  assert.equal(events.at(-1)[1].durationSec, audio.length / 16000);
});
