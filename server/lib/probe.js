'use strict';
// The length of an uploaded recording from its own headers, for the formats
// that state it plainly: WAV (the data size), FLAC (the sample count of its
// stream information) and Ogg Opus or Vorbis (the position of the last page).
// Anything else, or a header that does not add up, gives null and the caller
// falls back to the end of the last word. Only the first and last 64 KiB of
// the file are read.

const fs = require('node:fs');

const WINDOW = 64 * 1024;

function readWindows(path) {
  const fd = fs.openSync(path, 'r');
  try {
    const size = fs.fstatSync(fd).size;
    const head = Buffer.alloc(Math.min(WINDOW, size));
    fs.readSync(fd, head, 0, head.length, 0);
    const tail = Buffer.alloc(Math.min(WINDOW, size));
    fs.readSync(fd, tail, 0, tail.length, size - tail.length);
    return { head, tail, size };
  } finally {
    fs.closeSync(fd);
  }
}

function wavSeconds(head, size) {
  if (head.length < 12 || head.toString('latin1', 8, 12) !== 'WAVE') return null;
  let blockAlign = 0;
  let rate = 0;
  for (let at = 12; at + 8 <= head.length; ) {
    const id = head.toString('latin1', at, at + 4);
    const length = head.readUInt32LE(at + 4);
    if (id === 'fmt ' && at + 24 <= head.length) {
      rate = head.readUInt32LE(at + 12);
      blockAlign = head.readUInt16LE(at + 20);
    } else if (id === 'data') {
      if (!rate || !blockAlign) return null;
      // A stream written before its length was known says so with 0 or ~0: the file's end is the data's end.
      const bytes = length === 0 || length === 0xffffffff ? size - (at + 8) : Math.min(length, size - (at + 8));
      return Math.floor(bytes / blockAlign) / rate;
    }
    at += 8 + length + (length & 1);
  }
  return null;
}

function flacSeconds(head) {
  // "fLaC", then the STREAMINFO block: 4-byte block header, 10 bytes of sizes, then
  // 20 bits rate, 3 bits channels, 5 bits depth, 36 bits total samples.
  if (head.length < 26 || (head[4] & 0x7f) !== 0) return null;
  const at = 8 + 10;
  const rate = (head[at] << 12) | (head[at + 1] << 4) | (head[at + 2] >> 4);
  const total = (head[at + 3] & 0x0f) * 2 ** 32 + head.readUInt32BE(at + 4);
  return rate && total ? total / rate : null;
}

function lastGranule(tail) {
  for (let at = tail.length - 27; at >= 0; at--) {
    if (tail[at] === 0x4f && tail.toString('latin1', at, at + 4) === 'OggS') {
      const low = tail.readUInt32LE(at + 6);
      const high = tail.readUInt32LE(at + 10);
      if (high === 0xffffffff && low === 0xffffffff) continue; // no packet ends on this page
      return high * 2 ** 32 + low;
    }
  }
  return null;
}

function oggSeconds(head, tail) {
  // The first page holds the identification header right after its segment table.
  if (head.length < 28) return null;
  const body = 27 + head[26];
  const granule = lastGranule(tail);
  if (granule === null) return null;
  if (head.toString('latin1', body, body + 8) === 'OpusHead' && body + 12 <= head.length) {
    const preSkip = head.readUInt16LE(body + 10);
    return Math.max(0, granule - preSkip) / 48000;
  }
  if (head[body] === 1 && head.toString('latin1', body + 1, body + 7) === 'vorbis' && body + 16 <= head.length) {
    const rate = head.readUInt32LE(body + 12);
    return rate ? granule / rate : null;
  }
  return null;
}

/** Seconds of audio in the file at `path`, or null when its headers do not say. */
function audioDuration(path) {
  try {
    const { head, tail, size } = readWindows(path);
    const magic = head.toString('latin1', 0, 4);
    let seconds = null;
    if (magic === 'RIFF') seconds = wavSeconds(head, size);
    else if (magic === 'fLaC') seconds = flacSeconds(head);
    else if (magic === 'OggS') seconds = oggSeconds(head, tail);
    return Number.isFinite(seconds) && seconds >= 0 ? seconds : null;
  } catch {
    return null;
  }
}

module.exports = { audioDuration };
