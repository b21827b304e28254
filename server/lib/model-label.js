'use strict';
// A model file's label: the name and version that `quill-model label` writes
// after the file's last section, where the engine never reads. The same
// reading as the quill command's: the last bytes hold the text's length
// between two magics, and a trailer that does not check out in every field
// counts as no label. At most 4116 bytes are read, from the end.

const fs = require('node:fs');
const path = require('node:path');

const MAGIC = Buffer.from('QUILLTAG', 'latin1');
const MAX_TEXT = 4096;
const OVERHEAD = 20;
const KEY = /^[a-z0-9_-]{1,64}$/;
// Control characters, C0 and C1 (and DEL).
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** The fields of the label that ends `tail` (a Buffer), or null. */
function parseLabel(tail) {
  if (tail.length < OVERHEAD || !tail.subarray(tail.length - 8).equals(MAGIC)) return null;
  const size = tail.readUInt32LE(tail.length - 12);
  if (size > MAX_TEXT || size > tail.length - OVERHEAD) return null;
  const start = tail.length - OVERHEAD - size;
  if (!tail.subarray(start, start + 8).equals(MAGIC)) return null;
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(tail.subarray(start + 8, start + 8 + size));
  } catch {
    return null;
  }
  const lines = text ? text.split('\n') : [];
  if (text.endsWith('\n')) lines.pop();
  const fields = {};
  for (const line of lines) {
    const equals = line.indexOf('=');
    if (equals < 0) return null;
    const key = line.slice(0, equals);
    const value = line.slice(equals + 1);
    if (!KEY.test(key) || CONTROL.test(value)) return null;
    if (!(key in fields)) fields[key] = value;
  }
  return fields;
}

/** The label of the model file at `file`, or null. */
function readLabel(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const size = fs.fstatSync(fd).size;
    const tail = Buffer.alloc(Math.min(size, MAX_TEXT + OVERHEAD));
    fs.readSync(fd, tail, 0, tail.length, size - tail.length);
    return parseLabel(tail);
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

/** The model's name and version: its label's, or its base name and null. */
function modelIdentity(file) {
  const label = readLabel(file) ?? {};
  return {
    name: label.name || path.basename(file).replace(/\.quill$/, ''),
    version: label.version || null,
  };
}

module.exports = { parseLabel, readLabel, modelIdentity };
