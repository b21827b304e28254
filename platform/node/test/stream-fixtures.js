'use strict';
// Builds the audio of the shared live-transcription cases
// (tests/fixtures/stream/cases.json), exactly as tests/cli/stream_test.cpp does.

const fs = require('node:fs');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..', '..');
const RATE = 16000;

function readWav16kMono(file) {
  const bytes = fs.readFileSync(path.join(repoRoot, file));
  let offset = 12;
  let format = null;
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString('ascii', offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ') {
      format = { channels: bytes.readUInt16LE(body + 2), rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!format || format.channels !== 1 || format.rate !== RATE || format.bits !== 16) {
        throw new Error(`${file} is not 16 kHz mono 16-bit`);
      }
      const count = Math.floor(Math.min(size, bytes.length - body) / 2);
      const samples = new Int16Array(count);
      for (let i = 0; i < count; i++) samples[i] = bytes.readInt16LE(body + 2 * i);
      return samples;
    }
    offset = body + size + (size & 1);
  }
  throw new Error(`${file} has no audio`);
}

// xorshift32: the same integer noise in both languages.
function noise(count, amplitude, seed) {
  const out = new Int16Array(count);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < count; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = ((x >>> 8) % (2 * amplitude + 1)) - amplitude;
  }
  return out;
}

const seconds = (value) => Math.round(value * RATE);

function buildAudio(testCase) {
  const parts = [];
  for (const segment of testCase.audio) {
    if (segment.file !== undefined) {
      const whole = readWav16kMono(segment.file);
      const from = segment.from === undefined ? 0 : seconds(segment.from);
      const to = segment.to === undefined ? whole.length : seconds(segment.to);
      parts.push(whole.subarray(from, to));
    } else if (segment.silence !== undefined) {
      parts.push(new Int16Array(seconds(segment.silence)));
    } else if (segment.noise !== undefined) {
      parts.push(noise(seconds(segment.noise), segment.amplitude, segment.seed));
    } else {
      throw new Error(`unknown segment ${JSON.stringify(segment)}`);
    }
  }
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const audio = new Int16Array(total);
  let at = 0;
  for (const part of parts) {
    audio.set(part, at);
    at += part.length;
  }
  if (testCase.background) {
    // Int16Array stores saturate nothing: clamp by hand.
    const { amplitude, seed } = testCase.background;
    const hiss = noise(total, amplitude, seed);
    for (let i = 0; i < total; i++) audio[i] = Math.max(-32768, Math.min(32767, audio[i] + hiss[i]));
  }
  return audio;
}

function loadCases() {
  return JSON.parse(fs.readFileSync(path.join(repoRoot, 'tests', 'fixtures', 'stream', 'cases.json'), 'utf8'));
}

module.exports = { buildAudio, loadCases, noise, repoRoot };
